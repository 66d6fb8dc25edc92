#include "recording/replace.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace recording {

namespace {

constexpr int kMaxLinks = 40;  // the kernel's own limit on the links in one lookup
constexpr std::string_view kTempSuffix = ".partial-XXXXXX";

std::string parent_of(const std::string &path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) { return path.substr(path.find_last_of('/') + 1); }

std::string join(const std::string &dir, const std::string &name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// N when `path` is entry N of a process's fd directory in /proc, however it is reached (/dev/fd/N,
// /proc/self/fd/N, a directory link); -1 otherwise. `ours` tells whether the directory is ours.
int descriptor_named(const std::string &path, bool &ours) {
  const std::string dir = parent_of(path), base = base_of(path);
  int n = -1;
  auto [end, ec] = std::from_chars(base.data(), base.data() + base.size(), n);
  if (base.empty() || ec != std::errc() || end != base.data() + base.size()) return -1;
  struct statfs fs;
  if (::statfs(dir.c_str(), &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) return -1;
  std::unique_ptr<char, void (*)(void *)> real(::realpath(dir.c_str(), nullptr), std::free);
  if (!real || !std::string_view(real.get()).ends_with("/fd")) return -1;
  struct stat here, self;
  ours = ::stat(dir.c_str(), &here) == 0 && ::stat("/proc/self/fd", &self) == 0 && same_file(here, self);
  return n;
}

// The path a symbolic link `link` points to, relative targets taken from the link's directory.
std::string follow(const std::string &link) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) return {};
  target.resize(static_cast<std::size_t>(n));
  return target.starts_with('/') ? target : join(parent_of(link), target);
}

}  // namespace

// Writes all of `bytes` to `fd`; throws OutputError naming `name`.
void write_all(int fd, std::string_view bytes, const std::string &name) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OutputError("cannot write " + name + ": " + errno_text(), errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

Destination resolve_output(const std::string &path, const std::string &name) {
  Destination d;
  if (path.empty() || path.ends_with('/'))
    throw OutputError("cannot write " + name + ": " + (path.empty() ? "no file name" : "it names a directory"),
                      path.empty() ? ENOENT : EISDIR);
  d.target = path;
  for (int links = 0;; ++links) {
    if ((d.descriptor = descriptor_named(d.target, d.ours)) >= 0) {
      d.how = Destination::How::descriptor;
      return d;
    }
    if (::lstat(d.target.c_str(), &d.st) != 0) {
      if (errno != ENOENT) throw OutputError("cannot write " + name + ": " + errno_text(), errno);
      return d;  // a new file
    }
    if (!S_ISLNK(d.st.st_mode)) break;
    if (links == kMaxLinks) errno = ELOOP;
    if (links == kMaxLinks || (d.target = follow(d.target)).empty())
      throw OutputError("cannot write " + name + ": " + errno_text(), errno);
  }
  if (S_ISDIR(d.st.st_mode)) throw OutputError("cannot write " + name + ": it is a directory", EISDIR);
  // A device, FIFO or socket: renaming over it would replace it rather than write to it.
  d.how = S_ISREG(d.st.st_mode) ? Destination::How::replace : Destination::How::in_place;
  d.exists = true;
  return d;
}

int open_in_place(const Destination &d, const std::string &name, bool &owned) {
  owned = false;
  if (d.how == Destination::How::descriptor && d.ours) {
    // Our own descriptor is written as it stands, so a shell's >> still appends.
    const int flags = ::fcntl(d.descriptor, F_GETFL);
    if (flags < 0) throw OutputError("cannot write " + name + ": " + errno_text(), errno);
    if ((flags & O_ACCMODE) == O_RDONLY)
      throw OutputError("cannot write " + name + ": it is open for reading only", EBADF);
    return d.descriptor;
  }
  const int fd = ::open(d.target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw OutputError("cannot write " + name + ": " + errno_text(), errno);
  owned = true;
  return fd;
}

std::string temporary_pattern(const std::string &target) {
  const std::string dir = parent_of(target), base = base_of(target);
  long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = NAME_MAX;
  const std::size_t room = static_cast<std::size_t>(name_max) > kTempSuffix.size()
                               ? static_cast<std::size_t>(name_max) - kTempSuffix.size() : 0;
  std::size_t stem = std::min(base.size(), room);
  // Back off a cut inside a character: to the lead byte of the continuation bytes at the cut.
  while (stem > 0 && stem < base.size() && (static_cast<unsigned char>(base[stem]) & 0xC0) == 0x80) --stem;
  return join(dir, base.substr(0, stem) + std::string(kTempSuffix));
}

void take_attributes(int fd, const struct stat *replaced) {
  if (replaced) {
    // Only root may give the file its owner back; a user may give back a group of their own,
    // and otherwise keeps the file as created.
    const int kept = ::fchown(fd, ::geteuid() == 0 ? replaced->st_uid : static_cast<uid_t>(-1), replaced->st_gid);
    (void)kept;
    ::fchmod(fd, replaced->st_mode & 0777);
  } else {
    // mkstemp makes the file private; give the result the permissions a plain create would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
  }
}

void put_in_place(int fd, const std::string &temp, const std::string &target, const std::string &name) {
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    throw OutputError("cannot write " + name + ": " + errno_text(), error);
  }
  if (::close(fd) != 0) throw OutputError("cannot write " + name + ": " + errno_text(), errno);
  if (::rename(temp.c_str(), target.c_str()) != 0)
    throw OutputError("cannot rename the finished output into place as " + target + ": " + errno_text(), errno);
}

void write_file(const std::string &path, std::string_view bytes, const std::string &name) {
  const Destination d = resolve_output(path, name);
  if (d.how != Destination::How::replace) {
    bool owned = false;
    const int fd = open_in_place(d, name, owned);
    struct Closer {
      int fd;
      bool owned;
      ~Closer() {
        if (owned) ::close(fd);
      }
    } closer{fd, owned};
    write_all(fd, bytes, name);
    return;
  }
  std::string temp = temporary_pattern(d.target);
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw OutputError("cannot create a temporary file beside " + name + ": " + errno_text(), errno);
  try {
    take_attributes(fd, d.exists ? &d.st : nullptr);
    try {
      write_all(fd, bytes, name);
    } catch (...) {
      ::close(fd);
      throw;
    }
    put_in_place(fd, temp, d.target, name);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

}  // namespace recording

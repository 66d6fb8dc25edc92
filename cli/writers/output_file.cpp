#include "writers/output_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "signals.hpp"

namespace detect {

namespace {

constexpr std::size_t kBufferBytes = 1u << 20;
constexpr int kMaxLinks = 40;  // the kernel's own limit on the links in one lookup
constexpr std::string_view kTempSuffix = ".partial-XXXXXX";

// The temporary file of the output in progress, for the signal handlers (one output per run).
char g_temp_path[4096];
std::atomic<bool> g_temp_live{false};

// Removes the temporary output of the run, if any; safe to call from a signal handler.
void discard_partial_output() {
  if (g_temp_live.load()) ::unlink(g_temp_path);
}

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

// A mkstemp pattern beside `target` whose name fits the directory's name limit whenever the
// target's does: a long name gives up the end of its stem, never part of a UTF-8 character.
std::string temporary_pattern(const std::string &target) {
  const std::string dir = parent_of(target), base = base_of(target);
  long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = NAME_MAX;
  const std::size_t room = static_cast<std::size_t>(name_max) > kTempSuffix.size()
                               ? static_cast<std::size_t>(name_max) - kTempSuffix.size() : 0;
  std::size_t stem = std::min(base.size(), room);
  while (stem > 0 && stem < base.size() && (static_cast<unsigned char>(base[stem]) & 0xC0) == 0x80) --stem;
  return join(dir, base.substr(0, stem) + std::string(kTempSuffix));
}

}  // namespace

OutputFile::OutputFile(const std::string &path)
    : name_(path == "-" ? "standard output" : "output " + path), buf_(kBufferBytes) {
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    return;
  }
  if (path.empty() || path.ends_with('/'))
    throw OutputError("cannot write " + name_ + ": " + (path.empty() ? "no file name" : "it names a directory"));
  std::string target = path;
  struct stat st;
  bool exists = false;
  for (int links = 0;; ++links) {
    bool ours = false;
    if (int n = descriptor_named(target, ours); n >= 0) {
      open_descriptor(target, n, ours);
      return;
    }
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno != ENOENT) throw OutputError("cannot write " + name_ + ": " + errno_text());
      break;  // a new file
    }
    if (!S_ISLNK(st.st_mode)) {
      exists = true;
      break;
    }
    if (links == kMaxLinks) errno = ELOOP;
    if (links == kMaxLinks || (target = follow(target)).empty())
      throw OutputError("cannot write " + name_ + ": " + errno_text());
  }
  if (exists && S_ISDIR(st.st_mode)) throw OutputError("cannot write " + name_ + ": it is a directory");
  if (exists && !S_ISREG(st.st_mode)) {
    // A device, FIFO or socket: renaming over it would replace it rather than write to it.
    fd_ = open_stoppable(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0 && errno == EINTR) throw Stopped("while " + name_ + " had no reader; nothing was written");
    if (fd_ < 0) throw OutputError("cannot write " + name_ + ": " + errno_text());
    owned_ = true;
    return;
  }
  create_temporary(target);
  if (exists) {
    // Only root may give the file its owner back; a user may give back a group of their own,
    // and otherwise keeps the file as created.
    const int kept = ::fchown(fd_, ::geteuid() == 0 ? st.st_uid : static_cast<uid_t>(-1), st.st_gid);
    (void)kept;
    ::fchmod(fd_, st.st_mode & 0777);
  } else {
    // mkstemp makes the file private; give the result the permissions a plain create would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
  }
}

void OutputFile::open_descriptor(const std::string &path, int n, bool ours) {
  if (ours) {
    // Our own descriptor is written as it stands, so a shell's >> still appends.
    const int flags = ::fcntl(n, F_GETFL);
    if (flags < 0) throw OutputError("cannot write " + name_ + ": " + errno_text());
    if ((flags & O_ACCMODE) == O_RDONLY) throw OutputError("cannot write " + name_ + ": it is open for reading only");
    fd_ = n;
    return;
  }
  fd_ = open_stoppable(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0 && errno == EINTR) throw Stopped("while " + name_ + " had no reader; nothing was written");
  if (fd_ < 0) throw OutputError("cannot write " + name_ + ": " + errno_text());
  owned_ = true;
}

void OutputFile::create_temporary(const std::string &target) {
  const std::string pattern = temporary_pattern(target);
  if (pattern.size() >= sizeof g_temp_path) throw OutputError("cannot write " + name_ + ": the path is too long");
  on_fatal_signal(discard_partial_output);
  int error;
  {
    // The signals wait while the file exists but its name is not yet the handlers'.
    SignalsHeld held;
    std::memcpy(g_temp_path, pattern.c_str(), pattern.size() + 1);
    fd_ = ::mkostemp(g_temp_path, O_CLOEXEC);
    error = errno;
    if (fd_ >= 0) g_temp_live.store(true);
  }
  errno = error;
  if (fd_ < 0) throw OutputError("cannot create a temporary file beside " + name_ + ": " + errno_text());
  owned_ = true;
  temp_ = g_temp_path;
  target_ = target;
}

OutputFile::~OutputFile() {
  if (owned_) ::close(fd_);
  if (!temp_.empty()) {
    g_temp_live.store(false);
    ::unlink(temp_.c_str());
  }
}

void OutputFile::write(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = std::min(text.size(), buf_.size() - used_);
    std::memcpy(buf_.data() + used_, text.data(), n);
    used_ += n;
    text.remove_prefix(n);
    if (used_ == buf_.size()) flush();
  }
}

char *OutputFile::reserve(std::size_t n) {
  if (buf_.size() - used_ < n) {
    flush();
    if (buf_.size() < n) buf_.resize(n);
  }
  return buf_.data() + used_;
}

void OutputFile::flush() {
  if (!write_all(fd_, buf_.data(), used_)) {
    if (errno == EINTR)
      throw OutputError("cannot complete " + name_ + ": it took nothing for " + std::to_string(kStopGraceMs / 1000) +
                        " s after the stop");
    throw OutputError("cannot write " + name_ + ": " + errno_text());
  }
  used_ = 0;
}

void OutputFile::commit() {
  flush();
  if (temp_.empty()) return;
  if (::fsync(fd_) != 0) throw OutputError("cannot write " + name_ + ": " + errno_text());
  int fd = fd_;
  owned_ = false;
  if (::close(fd) != 0) throw OutputError("cannot write " + name_ + ": " + errno_text());
  if (::rename(temp_.c_str(), target_.c_str()) != 0)
    throw OutputError("cannot rename the finished output into place as " + target_ + ": " + errno_text());
  g_temp_live.store(false);
  temp_.clear();
}

}  // namespace detect

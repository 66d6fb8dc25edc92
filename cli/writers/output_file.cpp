#include "writers/output_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace detect {

namespace {

constexpr std::size_t kBufferBytes = 1u << 20;

// The temporary file of the output in progress, for the signal handlers (one output per run).
char g_temp_path[4096];
std::atomic<bool> g_temp_live{false};

extern "C" void remove_temp_and_die(int sig) {
  discard_partial_output();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

void discard_partial_output() {
  if (g_temp_live.load()) ::unlink(g_temp_path);
}

void install_output_cleanup() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(sig, remove_temp_and_die);
}

OutputFile::OutputFile(const std::string &path)
    : path_(path), name_(path == "-" ? "standard output" : "output " + path), buf_(kBufferBytes) {
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    return;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) throw OutputError("cannot write " + name_ + ": it is a directory");
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) throw OutputError("cannot write " + name_ + ": " + errno_text());
    owned_ = true;
    return;
  }
  temp_ = path + ".partial-XXXXXX";
  if (temp_.size() >= sizeof g_temp_path) throw OutputError(name_ + ": the path is too long");
  fd_ = ::mkstemp(temp_.data());
  if (fd_ < 0) throw OutputError("cannot create a temporary file beside " + name_ + ": " + errno_text());
  owned_ = true;
  std::memcpy(g_temp_path, temp_.c_str(), temp_.size() + 1);
  g_temp_live.store(true);
  // mkstemp makes the file private; give the result the permissions a plain create would.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd_, 0666 & ~mask);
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
  const char *p = buf_.data();
  std::size_t left = used_;
  while (left) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OutputError("cannot write " + name_ + ": " + errno_text());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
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
  if (::rename(temp_.c_str(), path_.c_str()) != 0)
    throw OutputError("cannot rename the finished output into place as " + path_ + ": " + errno_text());
  g_temp_live.store(false);
  temp_.clear();
}

}  // namespace detect

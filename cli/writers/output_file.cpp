#include "writers/output_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "recording/replace.hpp"

namespace detect {

namespace {

constexpr std::size_t kBufferBytes = 1u << 20;

// The temporary file of the output in progress, for the signal handlers (one output per run).
char g_temp_path[4096];
std::atomic<bool> g_temp_live{false};
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXCPU};

std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is set in a signal handler");

extern "C" void remove_temp_and_die(int sig) {
  discard_partial_output();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// The first SIGINT or SIGTERM asks the run to stop and complete its output; a second one ends it.
extern "C" void stop_then_die(int sig) {
  int none = 0;
  if (!g_stop_signal.compare_exchange_strong(none, sig)) remove_temp_and_die(sig);
}

}  // namespace

int stop_signal() { return g_stop_signal.load(std::memory_order_relaxed); }

void discard_partial_output() {
  if (g_temp_live.load()) ::unlink(g_temp_path);
}

void install_output_cleanup() {
  for (int sig : kCleanupSignals) std::signal(sig, sig == SIGINT || sig == SIGTERM ? stop_then_die : remove_temp_and_die);
  // Past a file size limit, write() then fails with EFBIG and the run ends as any output error.
  std::signal(SIGXFSZ, SIG_IGN);
}

OutputFile::OutputFile(const std::string &path)
    : name_(path == "-" ? "standard output" : "output " + path), buf_(kBufferBytes) {
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    return;
  }
  const recording::Destination d = recording::resolve_output(path, name_);
  if (d.how != recording::Destination::How::replace) {
    fd_ = recording::open_in_place(d, name_, owned_);
    return;
  }
  create_temporary(d.target);
  recording::take_attributes(fd_, d.exists ? &d.st : nullptr);
}

void OutputFile::create_temporary(const std::string &target) {
  const std::string pattern = recording::temporary_pattern(target);
  if (pattern.size() >= sizeof g_temp_path) throw OutputError("cannot write " + name_ + ": the path is too long");
  // The cleanup signals wait while the file exists but its name is not yet the handlers'.
  sigset_t cleanup, before;
  sigemptyset(&cleanup);
  for (int sig : kCleanupSignals) sigaddset(&cleanup, sig);
  ::pthread_sigmask(SIG_BLOCK, &cleanup, &before);
  std::memcpy(g_temp_path, pattern.c_str(), pattern.size() + 1);
  fd_ = ::mkostemp(g_temp_path, O_CLOEXEC);
  const int error = errno;
  if (fd_ >= 0) g_temp_live.store(true);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = error;
  if (fd_ < 0) throw OutputError("cannot create a temporary file beside " + name_ + ": " + errno_text(), error);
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
  owned_ = false;  // closed by put_in_place, whatever happens
  recording::put_in_place(fd_, temp_, target_, name_);
  g_temp_live.store(false);
  temp_.clear();
}

}  // namespace detect

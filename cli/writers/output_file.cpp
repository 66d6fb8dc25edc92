#include "writers/output_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "recording/replace.hpp"
#include "signals.hpp"

namespace detect {

namespace {

constexpr std::size_t kBufferBytes = 1u << 20;

// The temporary file of the output in progress, for the signal handlers (one output per run).
char g_temp_path[4096];
std::atomic<bool> g_temp_live{false};

// Removes the temporary output of the run, if any; safe to call from a signal handler.
void discard_partial_output() {
  if (g_temp_live.load()) ::unlink(g_temp_path);
}

}  // namespace

OutputFile::OutputFile(const std::string &path)
    : name_(path == "-" ? "standard output" : "output " + path), buf_(kBufferBytes) {
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    return;
  }
  const recording::Destination d = recording::resolve_output(path, name_);
  if (d.how == recording::Destination::How::descriptor && d.ours) {
    fd_ = recording::open_in_place(d, name_, owned_);
    return;
  }
  if (d.how != recording::Destination::How::replace) {
    // Opened so that a stop ends the wait for a FIFO's reader, which a plain open() would not.
    fd_ = open_stoppable(d.target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0 && errno == EINTR) throw Stopped("while " + name_ + " had no reader; nothing was written");
    if (fd_ < 0) throw OutputError("cannot write " + name_ + ": " + errno_text(), errno);
    owned_ = true;
    return;
  }
  create_temporary(d.target);
  recording::take_attributes(fd_, d.exists ? &d.st : nullptr);
}

void OutputFile::create_temporary(const std::string &target) {
  const std::string pattern = recording::temporary_pattern(target);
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
  put(buf_.data(), used_);
  used_ = 0;
}

void OutputFile::write_through(std::string_view text) {
  flush();
  put(text.data(), text.size());
}

void OutputFile::put(const char *p, std::size_t n) {
  if (!write_all(fd_, p, n)) {
    if (errno == EINTR)
      throw OutputError("cannot complete " + name_ + ": it took nothing for " + std::to_string(kStopGraceMs / 1000) +
                        " s after the stop");
    throw OutputError("cannot write " + name_ + ": " + errno_text());
  }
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

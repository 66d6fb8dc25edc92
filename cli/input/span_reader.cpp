#include "input/span_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "input/input_guard.hpp"
#include "recording/datatypes.hpp"
#include "signals.hpp"

namespace detect {

SpanReader::SpanReader(const Input &in, thresh_datatype datatype, unsigned buffers)
    : fd_(in.fd), size_(in.size), base_(in.offset),
      floor_(S_ISREG(in.st.st_mode) ? static_cast<std::uint64_t>(in.st.st_size) : 0), datatype_(datatype),
      sample_bytes_(thresh_datatype_bytes(datatype)), span_bytes_(kSpanBytes), name_(in.name) {
  if (size_) name_guarded_input(name_);
  spans_.resize(buffers);
  for (auto &s : spans_) free_.push_back(&s);
  thread_ = std::thread(&SpanReader::run, this);
}

SpanReader::~SpanReader() {
  stopping_.store(true);
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  for (auto &s : spans_) unmap(s);
}

const Span *SpanReader::next() {
  std::unique_lock lk(mu_);
  if (held_) {
    free_.push_back(held_);
    held_ = nullptr;
    cv_.notify_all();
  }
  cv_.wait(lk, [&] { return !ready_.empty() || done_; });
  if (!ready_.empty()) {
    held_ = ready_.front();
    ready_.pop_front();
    return held_;
  }
  if (error_) std::rethrow_exception(error_);
  check_size();
  return nullptr;
}

void SpanReader::check_size() const {
  struct stat st;
  if (floor_ == 0) return;
  if (::fstat(fd_, &st) != 0) throw InputError("cannot read " + name_ + ": " + errno_text());
  if (static_cast<std::uint64_t>(st.st_size) < floor_) throw InputError(name_ + " shrank while being read");
}

void SpanReader::run() {
  std::uint64_t position = 0;
  try {
    for (bool more = true; more;) {
      Span *s;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !free_.empty() || stop_; });
        if (stop_) break;
        s = free_.front();
        free_.pop_front();
      }
      unmap(*s);  // here rather than in next(), to keep the unmapping off the detection thread
      s->first = position;
      more = size_ ? map(*s, position) : fill(*s);
      position += s->count;
      std::lock_guard lk(mu_);
      (s->count ? ready_ : free_).push_back(s);
      cv_.notify_all();
    }
  } catch (...) {
    std::lock_guard lk(mu_);
    error_ = std::current_exception();
  }
  std::lock_guard lk(mu_);
  done_ = true;
  cv_.notify_all();
}

unsigned char *SpanReader::own_buffer(Span &s) {
  if (!s.own) {
    // 64-byte alignment lets the kernels use aligned vector loads from the first sample on.
    void *p = std::aligned_alloc(64, span_bytes_);
    if (!p) throw std::bad_alloc();
    storage_.emplace_back(static_cast<unsigned char *>(p), std::free);
    s.own = storage_.back().get();
  }
  return s.own;
}

void SpanReader::unmap(Span &s) {
  if (s.mapped) ::munmap(s.mapped, s.mapped_bytes);
  s.mapped = nullptr;
}

bool SpanReader::map(Span &s, std::uint64_t position) {
  const std::uint64_t offset = position * sample_bytes_;
  const std::uint64_t left = size_ - offset;
  if (stop_signal()) return false;  // stopped by a signal: read no further
  s.count = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, span_bytes_) / sample_bytes_);
  if (s.count == 0) return false;
  const std::size_t bytes = s.count * sample_bytes_;
  // The samples start at base_ in the file (an archive member's data), which need not fall on a
  // page: the mapping starts at the page holding the span's first byte.
  const std::uint64_t at = base_ + offset;
  const std::uint64_t lead = at % static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  void *mapping = ::mmap(nullptr, bytes + lead, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(at - lead));
  if (mapping == MAP_FAILED) throw InputError("cannot map " + name_ + ": " + errno_text());
  s.mapped = mapping;
  s.mapped_bytes = bytes + lead;
  unsigned char *p = static_cast<unsigned char *>(mapping) + lead;
  // Fault the pages in here, so the detection threads find them mapped.
  bool populated = false;
#ifdef MADV_POPULATE_READ  // headers older than Linux 5.14 lack it
  populated = ::madvise(mapping, bytes + lead, MADV_POPULATE_READ) == 0;
  if (!populated && errno == EFAULT) throw InputError(name_ + " shrank while being read");
  if (!populated && errno == EIO) throw InputError("cannot read " + name_ + ": " + errno_text());
#endif
  if (!populated) {
    // Kernels before 5.14 lack MADV_POPULATE_READ: touch a byte per page instead.
    const long page = ::sysconf(_SC_PAGESIZE);
    auto *touch = static_cast<const volatile unsigned char *>(p);
    for (std::size_t i = 0; i < bytes; i += static_cast<std::size_t>(page)) (void)touch[i];
  }
  s.stored = static_cast<const unsigned char *>(p);
  return bytes < left;
}

bool SpanReader::fill(Span &s) {
  using Clock = std::chrono::steady_clock;
  unsigned char *bytes = own_buffer(s);
  std::memcpy(bytes, carry_, carried_);
  std::size_t got = carried_;
  carried_ = 0;
  bool eof = false, stopped = false;
  Clock::time_point due{};  // when the span goes, once it holds a whole sample
  while (got < span_bytes_) {
    // A pipe or terminal may stay silent for ever: wait in short slices, so that a run that
    // fails on the detection side (say, the output disk is full) is not held up here.
    int wait = 100;
    if (got >= sample_bytes_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
      wait = static_cast<int>(std::clamp<long long>(left, 0, kPauseMs));
    }
    pollfd pfd{fd_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, wait);
    if (stopping_.load()) return false;
    if (stop_signal()) {  // a stop by signal: the whole samples read so far are the last
      stopped = true;
      break;
    }
    if (ready == 0 && got >= sample_bytes_) break;  // a pause, or the span is due
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    ssize_t n = ::read(fd_, bytes + got, span_bytes_ - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw InputError("cannot read " + name_ + ": " + errno_text());
    }
    if (n == 0) {
      eof = true;
      break;
    }
    if (got < sample_bytes_ && got + static_cast<std::size_t>(n) >= sample_bytes_)
      due = Clock::now() + std::chrono::milliseconds(kLatencyMs);
    got += static_cast<std::size_t>(n);
  }
  s.count = static_cast<std::uint32_t>(got / sample_bytes_);
  std::size_t whole = s.count * sample_bytes_;
  if (eof && got != whole) throw recording::partial_sample(name_, got - whole, datatype_);
  carried_ = got - whole;
  std::memcpy(carry_, bytes + whole, carried_);
  s.stored = s.own;
  return !eof && !stopped;
}

}  // namespace detect

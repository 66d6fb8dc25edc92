/*
 * A reader thread fills fixed-size buffers from a file descriptor while the caller works on the
 * block it was last given. Buffers circulate: run() takes one from free_, fill() reads into it
 * with the lock released, ready_ queues it in stream order, and next() lends it out until the
 * following call puts it back. mu_ guards the queues and flags, and cv_ carries the wake-ups in
 * both directions.
 */
#include "block_reader.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace detect {

std::string errno_text() { return std::strerror(errno); }

BlockReader::BlockReader(int fd, std::string name, unsigned buffers) : fd_(fd), name_(std::move(name)) {
  // Sized once, before any address is taken: free_, ready_ and held_ point into this vector, so it
  // must not grow later.
  blocks_.resize(buffers);
  for (auto &b : blocks_) {
    // 64-byte alignment lets the kernels use aligned vector loads from the first sample on.
    void *p = std::aligned_alloc(64, kBlockBytes);
    if (!p) throw std::bad_alloc();
    storage_.emplace_back(static_cast<float *>(p), std::free);
    b.samples = storage_.back().get();
    free_.push_back(&b);
  }
  // Started last, because run() uses the buffers and free_ at once.
  thread_ = std::thread(&BlockReader::run, this);
}

BlockReader::~BlockReader() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

const Block *BlockReader::next() {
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
  // Reached only when ready_ is empty, so blocks read before a failure are delivered ahead of its
  // exception.
  if (error_) std::rethrow_exception(error_);
  return nullptr;
}

void BlockReader::run() {
  std::uint64_t position = 0;
  try {
    for (;;) {
      Block *b;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !free_.empty() || stop_; });
        if (stop_) break;
        b = free_.front();
        free_.pop_front();
      }
      b->first = position;
      bool more = fill(*b);
      position += b->count;
      std::lock_guard lk(mu_);
      // A stream ending exactly on a block boundary gives one last empty fill, which goes back to
      // free_ so that next() does not return a block without samples.
      if (b->count) ready_.push_back(b);
      else free_.push_back(b);
      cv_.notify_all();
      if (!more) break;
    }
  } catch (...) {
    std::lock_guard lk(mu_);
    error_ = std::current_exception();
  }
  std::lock_guard lk(mu_);
  done_ = true;
  cv_.notify_all();
}

bool BlockReader::fill(Block &b) {
  auto *bytes = reinterpret_cast<unsigned char *>(b.samples);
  std::size_t got = 0;
  bool eof = false;
  // A pipe may return fewer bytes than asked for, so only a full block or the end of the stream
  // ends the loop.
  while (got < kBlockBytes) {
    ssize_t n = ::read(fd_, bytes + got, kBlockBytes - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw InputError("cannot read " + name_ + ": " + errno_text());
    }
    if (n == 0) {
      eof = true;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  b.count = static_cast<std::uint32_t>(got / kSampleBytes);
  std::size_t whole = b.count * kSampleBytes;
  if (eof && got != whole) {
    throw InputError(name_ + ": the last " + std::to_string(got - whole) +
                     " bytes are not a whole cf32 sample (8 bytes)");
  }
  // Zeros never pass the strict test, so the padding of a short last block is never kept.
  std::memset(bytes + whole, 0, kBlockBytes - whole);
  return !eof;
}

}  // namespace detect

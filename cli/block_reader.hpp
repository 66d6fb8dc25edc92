// Reads a cf32 stream in blocks on a thread of its own, so that reading the next block overlaps
// detection in the current one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common.hpp"

namespace detect {

struct Block {
  const float *samples = nullptr;  // `count` pairs, nothing after them
  std::uint32_t count = 0;         // samples read from the stream, at most kBlockSamples
  std::uint64_t first = 0;         // number of the block's first sample in the stream
  float *own = nullptr;            // this slot's buffer (allocated when first needed)
  void *mapped = nullptr;          // the mapping `samples` points into, if any
  std::size_t mapped_bytes = 0;    // its length
};

// A regular file of `size` bytes is mapped a block at a time (the last one only as far as the
// data goes) and its pages are faulted in on the reader thread, so detection reads the page
// cache directly with no copy; any other stream (a pipe, standard input) is read() into buffers
// of our own. Blocks are handed over as they are: the library takes any number of samples.
class BlockReader {
 public:
  // Takes over nothing: `fd` stays open and owned by the caller. `size` is the length of a
  // regular file, or 0 to read the stream to its end. `name` is used in messages.
  BlockReader(int fd, std::uint64_t size, std::string name, unsigned buffers = 3);
  ~BlockReader();
  BlockReader(const BlockReader &) = delete;
  BlockReader &operator=(const BlockReader &) = delete;

  // The next block, or nullptr at the end of the stream. The block stays valid until the next
  // call. Throws InputError for a read error or trailing bytes that are not a whole sample; the
  // blocks before the fault are delivered first.
  const Block *next();

 private:
  void run();
  // Fills `b` from the stream; returns false once the stream has no more data.
  bool fill(Block &b, std::uint64_t position);
  bool map(Block &b, std::uint64_t position);
  float *own_buffer(Block &b);
  void unmap(Block &b);

  int fd_;
  std::uint64_t size_;
  std::string name_;
  std::vector<std::unique_ptr<float, void (*)(void *)>> storage_;
  std::vector<Block> blocks_;
  std::deque<Block *> free_, ready_;
  Block *held_ = nullptr;
  bool done_ = false, stop_ = false;
  std::atomic<bool> stopping_{false};  // stop_ for a reader waiting on a slow stream
  std::exception_ptr error_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};

}  // namespace detect

// Reads a cf32 stream in whole blocks on a thread of its own, so that reading the next block
// overlaps detection in the current one.
#pragma once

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
  float *samples = nullptr;  // kBlockSamples pairs; past `count` the buffer is zero
  std::uint32_t count = 0;   // samples read from the stream
  std::uint64_t first = 0;   // number of the block's first sample in the stream
};

class BlockReader {
 public:
  // Takes over nothing: `fd` stays open and owned by the caller. `name` is used in messages.
  BlockReader(int fd, std::string name, unsigned buffers = 3);
  ~BlockReader();
  BlockReader(const BlockReader &) = delete;
  BlockReader &operator=(const BlockReader &) = delete;

  // The next block, or nullptr at the end of the stream. The block stays valid until the next
  // call. Throws InputError for a read error or trailing bytes that are not a whole sample; the
  // blocks before the fault are delivered first.
  const Block *next();

 private:
  void run();
  // Fills `b` from the stream; returns false at the end of the stream (b.count == 0).
  bool fill(Block &b);

  int fd_;
  std::string name_;
  std::vector<std::unique_ptr<float, void (*)(void *)>> storage_;
  std::vector<Block> blocks_;
  std::deque<Block *> free_, ready_;
  Block *held_ = nullptr;
  bool done_ = false, stop_ = false;
  std::exception_ptr error_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};

}  // namespace detect

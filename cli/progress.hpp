// A progress line on standard error.
#pragma once

#include <chrono>
#include <cstdint>

namespace detect {

// Bytes scanned, the rate, and for an input of known size a bar; redrawn at most five times a
// second and erased when done.
class Progress {
 public:
  // `total_bytes` is 0 when the input's size is unknown; nothing is shown unless `on`.
  Progress(bool on, std::uint64_t total_bytes);
  ~Progress();
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;
  // `bytes` scanned so far; `final` draws it even if the last drawing was recent.
  void update(std::uint64_t bytes, bool final = false);

 private:
  using Clock = std::chrono::steady_clock;
  bool on_, shown_ = false;
  std::uint64_t total_;
  Clock::time_point start_, last_;
};

}  // namespace detect

// Runs of consecutive kept samples, the unit the SigMF writer annotates.
#pragma once

#include <cstdint>

namespace detect {

// Runs of consecutive kept samples, merged when at most `gap` samples apart, handed out as soon
// as each one ends.
class RunTracker {
 public:
  struct Run {
    std::uint64_t start, count;
  };
  explicit RunTracker(std::uint64_t gap) : gap_(gap) {}
  // Adds the next kept sample (ascending); true, with the run it ended in `ended`, when it
  // starts a new run.
  bool add(std::uint64_t sample, Run &ended) {
    if (open_ && sample - end_ <= gap_) {
      end_ = sample + 1;
      return false;
    }
    const bool had = finish(ended);
    start_ = sample;
    end_ = sample + 1;
    open_ = true;
    return had;
  }
  // Ends the open run: true, with it in `ended`, when there was one.
  bool finish(Run &ended) {
    if (!open_) return false;
    ended = {start_, end_ - start_};
    open_ = false;
    return true;
  }

 private:
  std::uint64_t gap_, start_ = 0, end_ = 0;
  bool open_ = false;
};

}  // namespace detect

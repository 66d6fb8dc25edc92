// A SigMF recording's captures as the tools use them: where each segment starts (an absolute
// sample number, as SigMF numbers every sample from core:offset on), its time and its frequency,
// and which segment a sample falls in.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recording/datetime.hpp"

namespace recording {

using Json = nlohmann::ordered_json;

// The metadata's fault the capture table found, without the file's name (the caller adds it).
struct CaptureError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The global object's core:offset: the number of the dataset's first sample, 0 when absent;
// throws CaptureError unless it is an unsigned 64-bit integer.
std::uint64_t core_offset_of(const Json &global);

// True for a JSON integer from 0 (-0 included) to 2^64 - 1: not a boolean, not a fraction.
bool is_count(const Json &v);

class CaptureTable {
 public:
  struct Segment {
    std::uint64_t start = 0;              // core:sample_start
    std::optional<Nanoseconds> datetime;  // core:datetime
    std::optional<double> frequency;      // core:frequency, Hz
  };

  // The captures of a recording whose first sample is `first` (its core:offset), at `rate`
  // samples per second when known. An empty array is one capture from `first` on, as SigMF
  // reads it. Throws CaptureError for a capture without an unsigned 64-bit core:sample_start, one
  // below `first`, captures out of strictly ascending order, a core:datetime that is not RFC
  // 3339 UTC time, or a core:frequency that is not a number.
  CaptureTable(const Json &captures, std::uint64_t first, std::optional<double> rate);
  CaptureTable() = default;  // one capture from 0 on, nothing known of it: a raw file
  // A table to be filled capture by capture (add, then end), for captures read one at a time.
  CaptureTable(std::uint64_t first, std::optional<double> rate);
  // Adds the next capture, checked as the first constructor checks each.
  void add(const Json &capture);
  // Completes the table: no capture added is one capture from `first` on.
  void end();
  // The same captures at `rate` samples per second (a rate the caller gives in place of the
  // metadata's).
  CaptureTable with_rate(std::optional<double> rate) const;

  // The segment sample `n` falls in, or nullptr for a sample before the first capture.
  const Segment *segment_of(std::uint64_t n) const;
  // The first sample after `n` that starts a capture, or nothing when none does.
  std::optional<std::uint64_t> next_start(std::uint64_t n) const;
  // The time of sample `n`: its capture's core:datetime plus the samples since the capture's
  // start at the rate, exactly; nothing without a datetime or a rate, or past the year 2262.
  std::optional<Nanoseconds> time_of(std::uint64_t n) const;
  // The core:frequency of sample `n`'s capture, when it has one.
  std::optional<double> frequency_of(std::uint64_t n) const;
  // True when any capture gives a datetime (with a rate) or a frequency.
  bool informative() const { return informative_; }

 private:
  std::vector<Segment> segments_{Segment{}};
  std::uint64_t first_ = 0;
  std::optional<double> rate_;
  bool informative_ = false;
};

}  // namespace recording

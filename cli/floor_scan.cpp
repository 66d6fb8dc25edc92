// A scan whose threshold follows the noise floor: the parts that do not depend on the caller's check.
#include "floor_scan.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <string>

#include "recording/numbers.hpp"
#include "sigmf_format.hpp"

namespace detect {

namespace {

// The threshold --snr-db puts `snr_db` above a floor of `n0`; infinite (nothing kept) without one.
float snr_threshold(float n0, double snr_db) {
  if (std::isnan(n0)) return std::numeric_limits<float>::infinity();
  // The floor is a power and the threshold an amplitude, hence the root: n0 = 0.04 with 20 dB
  // gives 0.04 * 100 = 4, so a threshold of 2. The work is done in double and rounded to float
  // once.
  return static_cast<float>(std::sqrt(static_cast<double>(n0) * std::pow(10.0, snr_db / 10)));
}

}  // namespace

// `runs_` receives `*this` before construction is complete, which works because it only stores the
// reference. The Scan's initial threshold of 0 is a placeholder: `scan_ready` calls `enter_window`
// before it passes on any samples.
FloorScan::FloorScan(thresh_scanner *scanner, thresh_datatype datatype, std::uint64_t gap, std::uint64_t first,
                     Writer &writer, const FloorRule &rule)
    : datatype_(datatype), bytes_(thresh_datatype_bytes(datatype)), format_(thresh_datatype_format(datatype)),
      rule_(rule), runs_(writer, *this), scan_(scanner, datatype, 0, gap, first, runs_), waiting_first_(first) {
  // --snr-db's floor needs no probability of its own: its thresholds are made here.
  const int status = thresh_floor_new(rule.window, rule.pfa.value_or(0.5), first, &floor_);
  if (status == THRESH_ENOMEM) throw std::bad_alloc();
  if (status != THRESH_OK) throw UsageError("--floor-window " + std::to_string(rule.window) + " is refused");
  // Two floats per complex sample, needed only when `measure` has to convert.
  if (format_ < 0) floats_.reset(new float[2 * kConvertSamples]);
}

FloorScan::~FloorScan() { thresh_floor_free(floor_); }

void FloorScan::flush() {
  // Samples still waiting have not reached the Scan, so ending its run now would end it too early.
  // The stream number of the end is queued instead, and `scan_waiting` replays it: with 24 samples
  // waiting from number 1000, the run ends before sample 1024.
  if (waiting_.empty())
    scan_.flush();
  else
    flushes_.push_back(waiting_first_ + waiting_.size() / bytes_);
}

void FloorScan::measure(const unsigned char *stored, std::uint64_t n) {
  int status = THRESH_OK;
  if (format_ >= 0) {
    status = thresh_floor_feed_format(floor_, stored, n, static_cast<thresh_format>(format_));
  } else {
    // Converts a bounded part at a time to fit `floats_`, and stops at the first refusal so that
    // its status reaches the check below.
    for (std::uint64_t at = 0; at < n && status == THRESH_OK; at += kConvertSamples) {
      const std::uint64_t part = std::min<std::uint64_t>(n - at, kConvertSamples);
      thresh_convert(datatype_, stored + at * bytes_, part, floats_.get());
      status = thresh_floor_feed(floor_, floats_.get(), part);
    }
  }
  if (status != THRESH_OK) throw InputError("the noise floor refused samples past number 2^64 - 1");
}

std::uint64_t FloorScan::ready() const {
  std::uint64_t next = 0, ready = 0;
  thresh_floor_ready(floor_, &next, &ready);
  return ready;
}

RunFloor FloorScan::floor_of(std::uint64_t number) const {
  thresh_floor_info info;
  // A run is reported only after it ends, when its start's window may already be gone. That costs
  // the run its figures but is no error, unlike in `enter_window`, where scanning cannot go on
  // without a threshold.
  if (thresh_floor_window(floor_, number, &info) != THRESH_OK) {
    const float none = std::numeric_limits<float>::quiet_NaN();
    return {none, none};
  }
  return {info.floor, rule_.pfa ? info.threshold : snr_threshold(info.floor, *rule_.snr_db)};
}

std::uint64_t FloorScan::enter_window(std::uint64_t number) {
  thresh_floor_info info{};
  if (thresh_floor_window(floor_, number, &info) != THRESH_OK)  // below ready, within 16 windows of the fed
    throw InputError("the noise floor lost the figures of sample " + std::to_string(number));
  const float threshold = rule_.pfa ? info.threshold : snr_threshold(info.floor, *rule_.snr_db);
  scan_.set_threshold(threshold);
  if (!told_) {
    told_ = true;
    const std::string how = rule_.pfa ? "for a false-alarm probability of " + Json(*rule_.pfa).dump() + " per sample"
                                       : Json(*rule_.snr_db).dump() + " dB above it";
    std::fprintf(stderr,
                 "%s: noise floor %s (%.2f dB) in the first floor window; threshold %s, %s, following the "
                 "floor in windows of %llu samples\n",
                 kProgram, Json(info.floor).dump().c_str(), 10 * std::log10(static_cast<double>(info.floor)),
                 recording::float_text(threshold).c_str(),
                 how.c_str(), static_cast<unsigned long long>(rule_.window));
  }
  // Windows lie at multiples of the window length in stream numbers, wherever the stream starts:
  // with windows of 1000, sample 2300 leaves 700. The result is at least 1, so the loop in
  // `scan_ready` always advances.
  return rule_.window - number % rule_.window;
}

}  // namespace detect

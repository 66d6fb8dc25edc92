// The library's handles as the module owns them, and a run's figures as Python reads them:
// what thresh.Detector's two kinds (a fixed threshold, a following floor) share.
#pragma once

#include <thresh/thresh.h>

#include <cmath>
#include <cstdint>

namespace thresh_py {

struct TrackerDeleter {
  void operator()(thresh_tracker *t) const noexcept { thresh_tracker_free(t); }
};
struct ScannerDeleter {
  void operator()(thresh_scanner *s) const noexcept { thresh_scanner_free(s); }
};
struct FloorDeleter {
  void operator()(thresh_floor *f) const noexcept { thresh_floor_free(f); }
};

// 10 log10 of a power, full scale 1.0: 0 gives -inf, NaN stays NaN.
inline double decibels(double power) { return 10.0 * std::log10(power); }

// A run's length as int64: false when it has none (2^63 samples or more; 0 stands for 2^64).
inline bool fits_int64(uint64_t length) { return length - 1 < uint64_t{INT64_MAX}; }

}  // namespace thresh_py

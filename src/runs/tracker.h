// The tracker's scan for the library's own callers, which may watch the samples it scans.
#pragma once

#include <cstdint>

#include "scan/scheduling.h"
#include "thresh/thresh.h"

namespace thresh_impl {

// thresh_tracker_scan (checked the same way, the same result), whose scans show
// every piece of samples they read to `hook` (may be null). A slice a stopped
// call scanned is not scanned again with the same threshold, so with it the
// hook sees each sample once. *scanned_end: the number past the last sample
// scanned by this call (the tracker's next when it scanned none).
int tracker_scan(thresh_tracker *tracker, thresh_scanner *scanner, const float *samples, uint64_t n, float threshold,
                 const piece_hook *hook, thresh_run *out, uint64_t capacity, thresh_fed *fed, uint64_t *scanned_end);

}  // namespace thresh_impl

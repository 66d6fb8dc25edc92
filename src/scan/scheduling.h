// How a scan shares its samples out among a thread team (scheduling.cpp).
#pragma once

#include <cstdint>

#include "thresh/thresh.h"

namespace thresh_impl {

// The threads a call may use by default: the runtime's default team, capped; one in a forked child.
int default_team();

// The team a call on n samples with `scanner` (may be null) asks for: its own size or the default.
int call_team(const thresh_scanner *scanner, uint64_t n);

// Something a caller does with cf32 samples while the scan has them at hand:
// `see` gets each piece of the input (n samples numbered from `number`) once,
// on the thread that scans it, just after (while the piece is in its caches);
// pieces come in any order, several at once.
struct piece_hook {
    void (*see)(void *context, const float *samples, uint64_t n, uint64_t number);
    void *context;
};

// thresh_scan_format_bounded for a format already checked (known_format);
// with a hook (cf32 only), shows it every piece.
uint64_t scan_samples(thresh_scanner *scanner, const void *samples, thresh_format format, uint64_t n, uint64_t first,
                      float threshold, uint64_t capacity, float *out_values, uint64_t *out_indices,
                      const piece_hook *hook = nullptr);

// thresh_count_format for a format already checked, on the scanner's team (null: the default).
uint64_t count_samples(const thresh_scanner *scanner, const void *samples, thresh_format format, uint64_t n,
                       float threshold);

}  // namespace thresh_impl

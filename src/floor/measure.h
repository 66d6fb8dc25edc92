// The noise floor of one window: which samples are measured, the value of each,
// the order statistic taken and N0 from it; and the threshold for a false-alarm
// probability. Every step is defined to the bit, so the floor is the same bytes
// whatever selection algorithm, cut of the stream or thread count computes it.
#pragma once

#include <cstdint>

namespace thresh_floor_detail {

// A sample is measured when its number s has s mod period below group: the
// first 16 of every 256, fixed by number so any cut of the stream measures the
// same ones. Groups of adjacent samples keep the loads contiguous.
inline constexpr uint64_t group = 16;
inline constexpr uint64_t period = 256;

// Bins of the histogram over a power's float bits (the top 12 of 31: the
// exponent and 4 mantissa bits); a finite power's bits are below 0x7F800000.
inline constexpr uint32_t bins = 4096;
inline constexpr uint32_t bin_shift = 19;
inline constexpr uint32_t finite_limit = 0x7F800000u;

// The measured powers of one window.
struct window_measure {
    uint32_t *bits = nullptr;  // room for `capacity` powers' float bits, finite ones only
    uint64_t capacity = 0;
    uint64_t count = 0;
    uint32_t hist[bins];

    // Takes room for the measured samples of `window` consecutive ones; false when memory is short.
    bool reserve(uint64_t window);
    // Releases the room.
    void release();
    // Forgets every power measured.
    void clear();
    // Measures samples 0 .. n-1 (interleaved floats), numbered first .. first + n - 1.
    void add(const float *samples, uint64_t n, uint64_t first);
    // Writes the lower median of the powers (rank (count - 1) / 2 ascending) to
    // *median, reordering them; false, writing nothing, when none was measured.
    bool median(float *median);
};

// N0 from a lower median: the double quotient median / ln 2 rounded to float.
float n0_of_median(float median);

// The squared threshold for N0 and L = ln(1/P): fl32(n0 * L) computed in
// double, then raised to the nearest float square: the smallest float t >= 0
// with fl(t * t) >= that value is written to *threshold and fl(t * t) to
// *threshold_sq, so a scan with t compares against exactly *threshold_sq.
void threshold_for(float n0, double log_inverse_pfa, float *threshold, float *threshold_sq);

}  // namespace thresh_floor_detail

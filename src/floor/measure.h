// The noise floor of one window: which samples are measured, the value of each,
// the order statistic taken and N0 from it; and the threshold for a false-alarm
// probability. Every step is defined to the bit, so the floor is the same bytes
// whatever selection path, cut of the stream or thread count computes it.
#pragma once

#include <cstdint>

namespace thresh_floor_detail {

// A sample is measured when its number s has s mod period below group: the
// first 256 of every 4096, fixed by number so any cut of the stream measures
// the same ones. One in 16 keeps the floor's own spread under the binomial
// spread of the kept count at P = 1e-3; runs of 2 KiB keep the loads
// sequential, which the hardware fetches ahead (2 KiB strides it did not).
inline constexpr uint64_t group = 256;
inline constexpr uint64_t period = 4096;

// A finite power's bits (sign cleared) are below this; NaN and infinity's are not.
inline constexpr uint32_t finite_limit = 0x7F800000u;

// The measured powers of one window (or of an estimate's samples), each at a
// place fixed by its sample's number, so ranges of it may be measured in any
// order and by several threads at once; with a guess of where their median
// lies: powers in [lo, hi) are also set aside (in whatever order the ranges
// end: a selection does not depend on it), and when the median's rank falls
// among them it is selected there; else among all of them. Both give the
// same element.
struct window_measure {
    uint32_t *bits = nullptr;    // every measured power's float bits (sign cleared), by number
    uint32_t *aside = nullptr;   // the powers in [lo, hi)
    uint64_t capacity = 0;       // measured samples it has room for
    uint64_t origin = 0;         // measured samples numbered below first
    uint64_t finite = 0;     // finite powers measured (added to atomically)
    uint64_t below = 0;      // of which below lo (the same)
    uint64_t set_aside = 0;  // of which in [lo, hi), in aside (the same)
    uint32_t lo = 0, hi = 0;  // the guessed bracket; empty when lo == hi

    // Takes room for the measured samples of `window` consecutive ones (clear() then says where
    // they start); false when memory is short.
    bool reserve(uint64_t window);
    // Releases the room.
    void release();
    // Forgets every power measured, starts again at sample number `first`, and
    // brackets the next median around the float `guess` (within 1/32 of it; no
    // bracket for 0, NaN or infinity).
    void clear(float guess, uint64_t first);
    // Measures samples 0 .. n-1 (interleaved floats), numbered number ..
    // number + n - 1, all within the reserved window from `first` on. Calls on
    // ranges that do not overlap may run at once on different threads; a long
    // call is shared out among a team of the library's threads. `cached`: the
    // samples are in this core's caches (just scanned by this thread, which may
    // be on a team itself), so none is asked for ahead and no team is started.
    void add(const float *samples, uint64_t n, uint64_t number, bool cached = false);
    // Writes the lower median of the finite powers (rank (finite - 1) / 2
    // ascending) of the samples numbered first .. end - 1, which must all have
    // been measured, to *median, reordering them; false, writing nothing, when
    // none was finite.
    bool median(uint64_t end, float *median);
};

// N0 from a lower median: the double quotient median / ln 2 rounded to float.
float n0_of_median(float median);

// The squared threshold for N0 and L = ln(1/P): fl32(n0 * L) computed in
// double, then raised to the nearest float square: the smallest float t >= 0
// with fl(t * t) >= that value is written to *threshold and fl(t * t) to
// *threshold_sq, so a scan with t compares against exactly *threshold_sq.
void threshold_for(float n0, double log_inverse_pfa, float *threshold, float *threshold_sq);

}  // namespace thresh_floor_detail

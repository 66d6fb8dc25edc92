#include "floor/measure.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>

#include "kernels/dispatch.h"
#include "scan/scheduling.h"
#include "threads/pool.h"

namespace thresh_floor_detail {

namespace {

// The bits of a float.
inline uint32_t bits_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// The float of some bits.
inline float float_of(uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

// The value of rank `rank` (ascending) among v[0 .. m-1] (rank < m), each of
// which is `base` plus less than 2^width; reorders v. A radix selection: each
// pass counts the values in up to 2^11 bins of their next bits and keeps the
// bin that holds the rank, without a branch on the data, so a few passes
// narrow tens of thousands of values to a handful (a comparison selection
// mispredicts a branch for every other value).
uint32_t select_rank(uint32_t *v, uint64_t m, uint64_t rank, uint32_t base, int width) {
    constexpr int step_bits = 11;
    while (m > 32 && width > 0) {
        const int shift = std::max(width - step_bits, 0);
        uint32_t hist[1u << step_bits] = {};
        for (uint64_t k = 0; k < m; ++k) ++hist[(v[k] - base) >> shift];
        uint32_t bin = 0;
        while (hist[bin] <= rank) rank -= hist[bin++];
        uint64_t kept = 0;
        for (uint64_t k = 0; k < m; ++k) {
            const uint32_t b = v[k];
            v[kept] = b;
            kept += ((b - base) >> shift) == bin;
        }
        m = kept;
        base += bin << shift;
        width = shift;
    }
    std::nth_element(v, v + rank, v + m);
    return v[rank];
}

// Measured samples among numbers below s since number 0.
inline uint64_t measured_before(uint64_t s) { return s / period * group + std::min(s % period, group); }

}  // namespace

bool window_measure::reserve(uint64_t window) {
    // A stretch of `window` samples starting anywhere holds at most this many measured ones.
    const uint64_t room = (window / period + 1) * group;
    bits = static_cast<uint32_t *>(std::malloc(room * sizeof(uint32_t)));
    aside = static_cast<uint32_t *>(std::malloc(room * sizeof(uint32_t)));
    if (!bits || !aside) {
        release();
        return false;
    }
    capacity = room;
    return true;
}

void window_measure::release() {
    std::free(bits);
    std::free(aside);
    bits = aside = nullptr;
    capacity = 0;
}

void window_measure::clear(float guess, uint64_t from) {
    origin = measured_before(from);
    finite = below = set_aside = 0;
    lo = hi = 0;
    if (std::isfinite(guess) && guess > 0) {
        lo = bits_of(guess * (1 - 1.0f / 32));
        hi = bits_of(std::min(guess * (1 + 1.0f / 32), std::numeric_limits<float>::max()));
    }
}

namespace {

// Measures samples 0 .. n-1, numbered from `number`, into m: each measured
// sample's power to its place in m.bits, those in [lo, hi) listed on the
// stack and appended to m.aside a few at a time; the counts added atomically,
// since another thread may measure another part of the window at once. With
// from_memory, each group asks for the next one ahead.
void measure_range(window_measure &m, const float *samples, uint64_t n, uint64_t number, bool from_memory) {
    static_assert(finite_limit == 0x7F800000u, "the rows count as finite the powers below +inf's bits");
    const auto measure = thresh_impl::active_row().measure;
    constexpr uint32_t list_len = 1024;  // listed before they are appended
    uint32_t listed[list_len];
    uint32_t count = 0;  // listed; at most list_len - group before a group, which the row may write past
    uint64_t below = 0, finite = 0;
    const auto append = [&] {
        const uint64_t at = std::atomic_ref<uint64_t>(m.set_aside).fetch_add(count, std::memory_order_relaxed);
        std::memcpy(m.aside + at, listed, count * sizeof(uint32_t));
        count = 0;
    };
    uint64_t k = 0;
    while (n - k > 0) {
        const uint64_t s = number + k;
        const uint64_t offset = s % period;
        if (offset >= group) {  // skip to the next group
            const uint64_t skip = period - offset;
            if (n - k <= skip) break;
            k += skip;
            continue;
        }
        const uint64_t take = std::min(group - offset, n - k);
        // The next group lies 30 KiB on, too far for the hardware to fetch ahead:
        // ask for all of it now (a prefetch never faults, past the end or not).
        if (from_memory && offset == 0) {
            const uintptr_t ahead = reinterpret_cast<uintptr_t>(samples + 2 * k) + period * 2 * sizeof(float);
            for (uint64_t line = 0; line < group * 2 * sizeof(float) / 64; ++line)
                __builtin_prefetch(reinterpret_cast<const void *>(ahead + 64 * line));
        }
        // take <= group: the row's 32-bit counts hold it.
        thresh_impl::measure_counts c;
        measure(samples + 2 * k, static_cast<uint32_t>(take), m.lo, m.hi, m.bits + measured_before(s) - m.origin,
                listed + count, &c);
        below += c.below;
        finite += c.finite;
        count += c.set_aside;
        if (count > list_len - group) append();
        k += take;
    }
    if (count > 0) append();
    std::atomic_ref<uint64_t>(m.below).fetch_add(below, std::memory_order_relaxed);
    std::atomic_ref<uint64_t>(m.finite).fetch_add(finite, std::memory_order_relaxed);
}

// Groups each part of a call gets at least: 64 groups (16384 measured samples,
// a few microseconds). Smaller parts gain nothing, since the reads are bound by
// the shared caches and memory beyond a few threads, and each thread more is
// one more to wait for at the join, which on a busy machine costs milliseconds
// (a 2^20 window gets 4 parts).
constexpr uint64_t groups_per_part = 64;

}  // namespace

void window_measure::add(const float *samples, uint64_t n, uint64_t number, bool cached) {
    uint64_t parts = n / period / groups_per_part;
    // Samples just scanned are measured by the thread that scanned them, itself on a team.
    parts = parts > 1 && !cached ? std::min<uint64_t>(parts, uint64_t(thresh_impl::default_team())) : 1;
    if (parts == 1) {
        measure_range(*this, samples, n, number, !cached);
        return;
    }
    // Each thread a range between group starts; every power lands where one
    // thread alone would put it. On the library's own threads, which sleep
    // between calls, as the scanner's teams do.
    thresh_impl::run_team(static_cast<int>(parts), [&](int thread, int size) {
        const uint64_t t = static_cast<uint64_t>(thread), team = static_cast<uint64_t>(size);
        auto boundary = [&](uint64_t i) -> uint64_t {
            if (i == 0) return 0;
            if (i == team) return n;
            const uint64_t s = number + n / team * i;
            return std::min(n, s + (period - s % period) % period - number);
        };
        const uint64_t from = boundary(t), to = boundary(t + 1);
        measure_range(*this, samples + 2 * from, to - from, number + from, !cached);
    });
}

bool window_measure::median(uint64_t end, float *median) {
    if (finite == 0) return false;
    const uint64_t count = measured_before(end) - origin;
    uint64_t rank = (finite - 1) / 2;
    if (rank >= below && rank - below < set_aside) {
        *median = float_of(select_rank(aside, set_aside, rank - below, lo, std::bit_width(hi - lo - 1)));
    } else {
        // The bracket missed: selected among all of them (every power's bits are below 2^31).
        *median = float_of(select_rank(bits, count, rank, 0, 31));
    }
    return true;
}

float n0_of_median(float median) {
    return static_cast<float>(static_cast<double>(median) / std::numbers::ln2);
}

void threshold_for(float n0, double log_inverse_pfa, float *threshold, float *threshold_sq) {
    const float target = static_cast<float>(static_cast<double>(n0) * log_inverse_pfa);
    if (std::isinf(target)) {
        *threshold = *threshold_sq = std::numeric_limits<float>::infinity();
        return;
    }
    // Squares of floats grow with them: bisect on the bits, 31 steps at most. (Near
    // the denormals a million floats can share one square, too many to step through.)
    uint32_t lo = 0, hi = finite_limit;  // the answer lies in [lo, hi]; inf's square reaches anything
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        float m;
        std::memcpy(&m, &mid, sizeof m);
        if (m * m >= target) hi = mid; else lo = mid + 1;
    }
    float t;
    std::memcpy(&t, &lo, sizeof t);
    *threshold = t;
    *threshold_sq = t * t;
}

}  // namespace thresh_floor_detail

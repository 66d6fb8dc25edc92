#include "floor/measure.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>

#include <omp.h>

#include "kernels/dispatch.h"
#include "threads/pool.h"
#include "threads/team.h"

namespace thresh_floor_detail {

namespace {

// The bits of a float.
inline uint32_t bits_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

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
    clear(0.0f);
    return true;
}

void window_measure::release() {
    std::free(bits);
    std::free(aside);
    bits = aside = nullptr;
    capacity = 0;
}

void window_measure::clear(float guess) {
    count = finite = below = set_aside = 0;
    lo = hi = 0;
    if (std::isfinite(guess) && guess > 0) {
        lo = bits_of(guess * (1 - 1.0f / 32));
        hi = bits_of(std::min(guess * (1 + 1.0f / 32), std::numeric_limits<float>::max()));
    }
}

namespace {

// What one range of samples gave.
struct range_result {
    uint64_t below = 0, finite = 0, set_aside = 0;
};

// Measured samples among numbers below s since number 0.
inline uint64_t measured_before(uint64_t s) { return s / period * group + std::min(s % period, group); }

// Measures samples 0 .. n-1, numbered from `first`: their powers to bits[0 ..],
// those in [lo, hi) to aside[0 ..], in order.
range_result measure_range(const float *samples, uint64_t n, uint64_t first, uint32_t lo, uint32_t hi,
                           uint32_t *bits, uint32_t *aside) {
    static_assert(finite_limit == 0x7F800000u, "the rows count as finite the powers below +inf's bits");
    const auto measure = thresh_impl::active_row().measure;
    range_result r;
    uint64_t k = 0, at = 0;
    while (n - k > 0) {
        const uint64_t offset = (first + k) % period;
        if (offset >= group) {  // skip to the next group
            const uint64_t skip = period - offset;
            if (n - k <= skip) break;
            k += skip;
            continue;
        }
        const uint64_t take = std::min(group - offset, n - k);
        // The next group lies 30 KiB on, too far for the hardware to fetch ahead:
        // ask for all of it now (a prefetch never faults, past the end or not).
        if (offset == 0) {
            const uintptr_t ahead = reinterpret_cast<uintptr_t>(samples + 2 * k) + period * 2 * sizeof(float);
            for (uint64_t line = 0; line < group * 2 * sizeof(float) / 64; ++line)
                __builtin_prefetch(reinterpret_cast<const void *>(ahead + 64 * line));
        }
        // take <= group: the row's 32-bit counts hold it. Its aside writes stay
        // below set_aside + take <= at + take, inside this range's share.
        thresh_impl::measure_counts c;
        measure(samples + 2 * k, static_cast<uint32_t>(take), lo, hi, bits + at, aside + r.set_aside, &c);
        r.below += c.below;
        r.finite += c.finite;
        r.set_aside += c.set_aside;
        at += take;
        k += take;
    }
    return r;
}

// Parts a call is shared into at most, and groups each part gets at least:
// 64 groups (16384 measured samples, a few microseconds). Smaller parts gain
// nothing, since the reads are bound by the shared caches and memory beyond
// a few threads, and each thread more is one more to wait for at the join,
// which on a busy machine costs milliseconds (a 2^20 window gets 4 parts).
constexpr int max_parts = 256;
constexpr uint64_t groups_per_part = 64;

}  // namespace

void window_measure::add(const float *samples, uint64_t n, uint64_t first) {
    const uint64_t measured = measured_before(first + n) - measured_before(first);
    uint64_t parts = n / period / groups_per_part;
    if (parts > 1 && thresh_impl::teams_allowed())
        parts = std::min<uint64_t>({parts, static_cast<uint64_t>(omp_get_max_threads()), max_parts});
    else
        parts = 1;
    range_result results[max_parts];
    uint64_t part_first[max_parts + 1];
    int used = 1;
    if (parts == 1) {
        results[0] = measure_range(samples, n, first, lo, hi, bits + count, aside + set_aside);
        part_first[0] = 0;
    } else {
        // Each thread a range between group starts; every power lands where one
        // thread alone would put it, and the aside lists are joined in order.
        // On the library's own threads, which sleep between calls, as the scanner's teams do.
        thresh_impl::run_team(static_cast<int>(parts), [&](int thread, int size) {
            const uint64_t t = static_cast<uint64_t>(thread);
            const uint64_t team = static_cast<uint64_t>(size);
            auto boundary = [&](uint64_t i) -> uint64_t {
                if (i == 0) return 0;
                if (i == team) return n;
                const uint64_t s = first + n / team * i;
                return std::min(n, s + (period - s % period) % period - first);
            };
            const uint64_t from = boundary(t), to = boundary(t + 1);
            const uint64_t before = measured_before(first + from) - measured_before(first);
            results[t] = measure_range(samples + 2 * from, to - from, first + from, lo, hi, bits + count + before,
                                       aside + set_aside + before);
            part_first[t] = before;
            if (t == 0) used = static_cast<int>(team);  // one writer, read once the team has returned
        });
    }
    const uint64_t aside_from = set_aside;  // where part t set aside its powers: aside_from + part_first[t]
    for (int t = 0; t < used; ++t) {
        below += results[t].below;
        finite += results[t].finite;
        if (t > 0 && results[t].set_aside > 0)
            std::memmove(aside + set_aside, aside + aside_from + part_first[t], results[t].set_aside * sizeof(uint32_t));
        set_aside += results[t].set_aside;
    }
    count += measured;
}

bool window_measure::median(float *median) {
    if (finite == 0) return false;
    uint64_t rank = (finite - 1) / 2;
    uint32_t *picked;
    uint64_t m;
    if (rank >= below && rank - below < set_aside) {
        rank -= below;
        picked = aside;
        m = set_aside;
    } else {
        // The bracket missed: a histogram over the finite powers' top bits, then
        // the powers of the median's bin moved to the front (in place, no branch).
        static_assert(bins << bin_shift == 0x80000000u, "the bins cover every bit pattern below the sign");
        uint32_t hist[bins] = {};
        for (uint64_t k = 0; k < count; ++k) {
            const uint32_t b = bits[k];
            const bool is_finite = b < finite_limit;
            hist[b >> bin_shift] += is_finite;
        }
        uint32_t bin = 0;
        while (hist[bin] <= rank) rank -= hist[bin++];
        m = 0;
        for (uint64_t k = 0; k < count; ++k) {
            const uint32_t b = bits[k];
            bits[m] = b;
            m += (b >> bin_shift) == bin;
        }
        picked = bits;
    }
    std::nth_element(picked, picked + rank, picked + m);
    std::memcpy(median, picked + rank, sizeof(float));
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

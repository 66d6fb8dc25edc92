#include "floor/measure.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>

#include <omp.h>

#include "threads/team.h"

#if defined(__SSE2__)
#include <emmintrin.h>  // the x86-64 baseline: no flag needed
#endif

namespace thresh_floor_detail {

namespace {

// |z|^2 as the library's test computes it (two rounded float products, one
// rounded float sum), as float bits with the sign cleared: only a NaN has it.
inline uint32_t power_bits(const float *sample) {
    const float x = sample[0], y = sample[1];
    const float p = x * x + y * y;
    uint32_t b;
    std::memcpy(&b, &p, sizeof b);
    return b & 0x7FFFFFFFu;
}

inline uint32_t bits_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Counts of one stretch: powers below lo and finite ones.
struct counts {
    uint64_t below = 0, finite = 0;
};

// Writes the powers of samples 0 .. n-1 to out[0 .. n-1], counts them against
// lo, and appends those in [lo, hi) to aside at *set_aside.
inline counts measure_stretch(const float *samples, uint64_t n, uint32_t lo, uint32_t hi, uint32_t *out,
                              uint32_t *aside, uint64_t *set_aside) {
    counts c;
    uint64_t k = 0;
    uint64_t a = *set_aside;
#if defined(__SSE2__)
    // Four samples a step; the bits of a power with its sign cleared compare as signed integers.
    const __m128i vlo = _mm_set1_epi32(static_cast<int>(lo)), vhi = _mm_set1_epi32(static_cast<int>(hi));
    const __m128i vlim = _mm_set1_epi32(static_cast<int>(finite_limit));
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    __m128i below = _mm_setzero_si128(), finite = _mm_setzero_si128();
    for (; n - k >= 4; k += 4) {
        const __m128 s0 = _mm_loadu_ps(samples + 2 * k), s1 = _mm_loadu_ps(samples + 2 * k + 4);
        const __m128 q0 = _mm_mul_ps(s0, s0), q1 = _mm_mul_ps(s1, s1);
        const __m128 xx = _mm_shuffle_ps(q0, q1, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 yy = _mm_shuffle_ps(q0, q1, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128i p = _mm_castps_si128(_mm_and_ps(_mm_add_ps(xx, yy), abs_mask));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k), p);
        const __m128i lt_lo = _mm_cmplt_epi32(p, vlo);
        below = _mm_sub_epi32(below, lt_lo);
        finite = _mm_sub_epi32(finite, _mm_cmplt_epi32(p, vlim));
        int in = _mm_movemask_ps(_mm_castsi128_ps(_mm_andnot_si128(lt_lo, _mm_cmplt_epi32(p, vhi))));
        while (in) {  // rare once the bracket fits
            aside[a++] = out[k + static_cast<uint64_t>(__builtin_ctz(static_cast<unsigned>(in)))];
            in &= in - 1;
        }
    }
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), below);
    c.below = uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), finite);
    c.finite = uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
#endif
    for (; k < n; ++k) {
        const uint32_t p = power_bits(samples + 2 * k);
        out[k] = p;
        c.below += p < lo;
        c.finite += p < finite_limit;
        if (p - lo < hi - lo) aside[a++] = p;
    }
    *set_aside = a;
    return c;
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
        const counts c = measure_stretch(samples + 2 * k, take, lo, hi, bits + at, aside, &r.set_aside);
        r.below += c.below;
        r.finite += c.finite;
        at += take;
        k += take;
    }
    return r;
}

// Parts a call is shared into at most, and groups each part gets at least.
constexpr int max_parts = 256;
constexpr uint64_t groups_per_part = 4;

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
#pragma omp parallel num_threads(static_cast<int>(parts))
        {
            const uint64_t t = static_cast<uint64_t>(omp_get_thread_num());
            const uint64_t team = static_cast<uint64_t>(omp_get_num_threads());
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
#pragma omp single
            used = static_cast<int>(team);
        }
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

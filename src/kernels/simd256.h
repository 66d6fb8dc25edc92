// Loops shared by the 256-bit rows (AVX and AVX2). Each row's translation unit
// includes this header and is built for its own instruction set; everything
// here has internal linkage, so no row ever runs another row's copy.
//
// A row supplies a struct of
//   static int  kept_mask(__m256 cmp)                 bit i: sample i of the 4 kept
//   static void store_kept(__m256 v, int mask, float *dst)
//       writes the kept pairs of v (4 samples) to dst[0 ..], packed and in
//       order; may write garbage up to dst[7] (dst is a private buffer).
#pragma once

#include <immintrin.h>

#include <cstring>

#include "kernels.h"
#include "packing_table.h"
#include "staging_area.h"

namespace thresh_impl {
namespace {

constexpr int kGT = _CMP_GT_OQ;  // ordered: false when either side is NaN, like scalar >

// Squared magnitudes of 8 samples, deinterleaved: the lanes hold samples
// 0 1 4 5 2 3 6 7, which does not matter for counting.
inline __m256 sums8(const float *s) {
    const __m256 a = _mm256_loadu_ps(s), b = _mm256_loadu_ps(s + 8);
    const __m256 x = _mm256_shuffle_ps(a, b, 0x88), y = _mm256_shuffle_ps(a, b, 0xdd);
    const __m256 xx = _mm256_mul_ps(x, x), yy = _mm256_mul_ps(y, y);
    return _mm256_add_ps(xx, yy);
}

// For 4 samples in place: lanes 2i and 2i+1 both hold sample i's squared
// magnitude (x*x + y*y and y*y + x*x, the same float), so the comparison mask
// covers whole pairs.
inline __m256 pair_sums(__m256 v) {
    const __m256 sq = _mm256_mul_ps(v, v);
    return _mm256_add_ps(sq, _mm256_permute_ps(sq, 0xb1));
}

// pshufb controls that pack the 32-bit lanes of a 4-lane mask to the front
// (0x80 zeroes the rest).
constexpr packing_table<uint8_t, 4, 4, 0x80> kIndexLut;

inline uint32_t count256(const float *samples, uint32_t n, float thresh_sq) {
    const __m256 t = _mm256_set1_ps(thresh_sq);
    uint32_t kept = 0, k = 0;
    for (; k + 32 <= n; k += 32) {
        const float *s = samples + 2 * static_cast<uint64_t>(k);
        const uint32_t m0 = _mm256_movemask_ps(_mm256_cmp_ps(sums8(s), t, kGT));
        const uint32_t m1 = _mm256_movemask_ps(_mm256_cmp_ps(sums8(s + 16), t, kGT));
        const uint32_t m2 = _mm256_movemask_ps(_mm256_cmp_ps(sums8(s + 32), t, kGT));
        const uint32_t m3 = _mm256_movemask_ps(_mm256_cmp_ps(sums8(s + 48), t, kGT));
        kept += uint32_t(_mm_popcnt_u32(m0 | m1 << 8 | m2 << 16 | m3 << 24));
    }
    return kept + scalar::count(samples + 2 * static_cast<uint64_t>(k), n - k, thresh_sq);
}

template <class Ops>
uint32_t compact256(const float *samples, uint32_t n, uint32_t first, float thresh_sq,
                    float *out_values, uint32_t *out_indices) {
    const __m256 t = _mm256_set1_ps(thresh_sq);
    const __m128i iota = _mm_setr_epi32(0, 1, 2, 3);
    staging_area<1024> area;
    constexpr uint32_t group = 32;  // samples per loop step
    uint32_t written = 0, k = 0;
    for (; k + group <= n; k += group) {
        const float *s = samples + 2 * static_cast<uint64_t>(k);
        __m256 v[8], c[8];
        for (int i = 0; i < 8; ++i) {
            v[i] = _mm256_loadu_ps(s + 8 * i);
            c[i] = _mm256_cmp_ps(pair_sums(v[i]), t, kGT);
        }
        const __m256 any = _mm256_or_ps(_mm256_or_ps(_mm256_or_ps(c[0], c[1]), _mm256_or_ps(c[2], c[3])),
                                        _mm256_or_ps(_mm256_or_ps(c[4], c[5]), _mm256_or_ps(c[6], c[7])));
        if (_mm256_testz_ps(any, any)) continue;  // nothing kept in 32 samples: the common case

        if (area.used > area.cap - group)
            area.flush_to(out_values, out_indices, written);
        for (int i = 0; i < 8; ++i) {
            const int mask = Ops::kept_mask(c[i]);
            Ops::store_kept(v[i], mask, area.values + 2 * area.used);
            const __m128i numbers = _mm_add_epi32(_mm_set1_epi32(int(first + k + 4 * i)), iota);
            const __m128i packed = _mm_shuffle_epi8(
                numbers, _mm_load_si128(reinterpret_cast<const __m128i *>(kIndexLut.of[mask])));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(area.indices + area.used), packed);
            area.used += uint32_t(_mm_popcnt_u32(uint32_t(mask)));
        }
    }
    area.flush_to(out_values, out_indices, written);
    return written + scalar::compact(samples + 2 * static_cast<uint64_t>(k), n - k, first + k, thresh_sq,
                                     out_values + 2 * static_cast<uint64_t>(written),
                                     out_indices + written);
}

}  // namespace
}  // namespace thresh_impl

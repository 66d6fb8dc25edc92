// AVX row, the noise floor's measuring: 8 samples a step, 256-bit float
// arithmetic and 128-bit integer work (no AVX2); the powers in the bracket are
// packed a half at a time with pshufb controls from a table.
#include <immintrin.h>

#include "kernels.h"
#include "packing_table.h"

namespace thresh_impl {
namespace {

// pshufb controls that pack the 32-bit lanes of a 4-lane mask to the front.
constexpr packing_table<uint8_t, 4, 4, 0x80> kIndexLut;

// The counts and the packing of 4 powers; a is where the next one set aside goes.
inline void count_half(__m128i p, __m128i vlo, __m128i vhi, __m128i vlim, __m128i &below, __m128i &finite,
                       uint32_t *aside, uint32_t &a) {
    const __m128i lt_lo = _mm_cmplt_epi32(p, vlo);
    below = _mm_sub_epi32(below, lt_lo);
    finite = _mm_sub_epi32(finite, _mm_cmplt_epi32(p, vlim));
    const int in = _mm_movemask_ps(_mm_castsi128_ps(_mm_andnot_si128(lt_lo, _mm_cmplt_epi32(p, vhi))));
    const __m128i control = _mm_load_si128(reinterpret_cast<const __m128i *>(kIndexLut.of[in]));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(aside + a), _mm_shuffle_epi8(p, control));
    a += uint32_t(_mm_popcnt_u32(uint32_t(in)));
}

}  // namespace

void avx_measure(const float *samples, uint32_t n, uint32_t lo, uint32_t hi, uint32_t *powers, uint32_t *aside,
                           measure_counts *counts) {
    // Power bits with the sign cleared are below 2^31: signed compares order them.
    const __m128i vlo = _mm_set1_epi32(int(lo)), vhi = _mm_set1_epi32(int(hi));
    const __m128i vlim = _mm_set1_epi32(0x7F800000);
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m128i below = _mm_setzero_si128(), finite = _mm_setzero_si128();
    uint32_t k = 0, a = 0;
    for (; n - k >= 8; k += 8) {
        const __m256 s0 = _mm256_loadu_ps(samples + 2 * k), s1 = _mm256_loadu_ps(samples + 2 * k + 8);
        const __m256 q0 = _mm256_mul_ps(s0, s0), q1 = _mm256_mul_ps(s1, s1);
        // In-lane shuffles: the low half holds samples 0, 1, 4, 5, the high half 2, 3, 6, 7.
        const __m256 xx = _mm256_shuffle_ps(q0, q1, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 yy = _mm256_shuffle_ps(q0, q1, _MM_SHUFFLE(3, 1, 3, 1));
        const __m256 mixed = _mm256_and_ps(_mm256_add_ps(xx, yy), abs_mask);
        const __m128i h0 = _mm_castps_si128(_mm256_castps256_ps128(mixed));
        const __m128i h1 = _mm_castps_si128(_mm256_extractf128_ps(mixed, 1));
        const __m128i p0 = _mm_unpacklo_epi64(h0, h1), p1 = _mm_unpackhi_epi64(h0, h1);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(powers + k), p0);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(powers + k + 4), p1);
        // Whole vectors at a <= k + 4: below k + 8 <= n, within the contract.
        count_half(p0, vlo, vhi, vlim, below, finite, aside, a);
        count_half(p1, vlo, vhi, vlim, below, finite, aside, a);
    }
    alignas(16) uint32_t lanes[2][4];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes[0]), below);
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes[1]), finite);
    for (int i = 0; i < 4; ++i) {
        counts->below += lanes[0][i];
        counts->finite += lanes[1][i];
    }
    counts->set_aside += a;
    if (n - k > 0) scalar_measure(samples + 2 * k, n - k, lo, hi, powers + k, aside + a, counts);
}

}  // namespace thresh_impl

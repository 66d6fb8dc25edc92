// AVX-512 row, the noise floor's measuring: 16 samples a step; the powers in
// the bracket are packed with a compress in registers (a compress straight to
// memory is slow on some cores) and stored as a whole vector.
#include <immintrin.h>

#include <bit>

#include "kernels.h"

namespace thresh_impl {

void avx512_measure(const float *samples, uint32_t n, uint32_t lo, uint32_t hi, uint32_t *powers, uint32_t *aside,
                              measure_counts *counts) {
    // Power bits with the sign cleared are below 2^31: signed compares order them.
    const __m512i vlo = _mm512_set1_epi32(int(lo)), vhi = _mm512_set1_epi32(int(hi));
    const __m512i vlim = _mm512_set1_epi32(0x7F800000), abs_mask = _mm512_set1_epi32(0x7FFFFFFF);
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_add_epi32(even, one);
    __m512i below = _mm512_setzero_si512(), finite = _mm512_setzero_si512();
    uint32_t k = 0, a = 0;
    for (; n - k >= 16; k += 16) {
        const __m512 s0 = _mm512_loadu_ps(samples + 2 * k), s1 = _mm512_loadu_ps(samples + 2 * k + 16);
        const __m512 q0 = _mm512_mul_ps(s0, s0), q1 = _mm512_mul_ps(s1, s1);
        const __m512 xx = _mm512_permutex2var_ps(q0, even, q1), yy = _mm512_permutex2var_ps(q0, odd, q1);
        const __m512i p = _mm512_and_si512(_mm512_castps_si512(_mm512_add_ps(xx, yy)), abs_mask);
        _mm512_storeu_si512(powers + k, p);
        const __mmask16 lt_lo = _mm512_cmplt_epi32_mask(p, vlo);
        below = _mm512_mask_add_epi32(below, lt_lo, below, one);
        finite = _mm512_mask_add_epi32(finite, _mm512_cmplt_epi32_mask(p, vlim), finite, one);
        const __mmask16 in = _kandn_mask16(lt_lo, _mm512_cmplt_epi32_mask(p, vhi));
        // A whole vector at a <= k: below k + 16 <= n, within the contract.
        _mm512_storeu_si512(aside + a, _mm512_maskz_compress_epi32(in, p));
        a += uint32_t(std::popcount(uint32_t(in)));
    }
    // Summed through memory: GCC 12's _mm512_reduce_add_epi32 trips -Wuninitialized.
    alignas(64) uint32_t lanes[2][16];
    _mm512_store_si512(lanes[0], below);
    _mm512_store_si512(lanes[1], finite);
    for (int i = 0; i < 16; ++i) {
        counts->below += lanes[0][i];
        counts->finite += lanes[1][i];
    }
    counts->set_aside += a;
    if (n - k > 0) scalar_measure(samples + 2 * k, n - k, lo, hi, powers + k, aside + a, counts);
}

}  // namespace thresh_impl

// AVX2 row, the noise floor's measuring: 8 samples a step; the powers in the
// bracket are packed with one cross-lane permute from a table.
#include <immintrin.h>

#include "kernels.h"
#include "packing_table.h"

namespace thresh_impl {
namespace {

// vpermd lanes that pack the lanes of an 8-lane mask to the front.
constexpr packing_table<int32_t, 8, 1> kLaneLut;

}  // namespace

void avx2_measure(const float *samples, uint32_t n, uint32_t lo, uint32_t hi, uint32_t *powers, uint32_t *aside,
                            measure_counts *counts) {
    // Power bits with the sign cleared are below 2^31: signed compares order them.
    const __m256i vlo = _mm256_set1_epi32(int(lo)), vhi = _mm256_set1_epi32(int(hi));
    const __m256i vlim = _mm256_set1_epi32(0x7F800000), abs_mask = _mm256_set1_epi32(0x7FFFFFFF);
    __m256i below = _mm256_setzero_si256(), finite = _mm256_setzero_si256();
    uint32_t k = 0, a = 0;
    for (; n - k >= 8; k += 8) {
        const __m256 s0 = _mm256_loadu_ps(samples + 2 * k), s1 = _mm256_loadu_ps(samples + 2 * k + 8);
        const __m256 q0 = _mm256_mul_ps(s0, s0), q1 = _mm256_mul_ps(s1, s1);
        // In-lane shuffles leave the samples' pairs in the order 0-1, 4-5, 2-3, 6-7.
        const __m256 xx = _mm256_shuffle_ps(q0, q1, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 yy = _mm256_shuffle_ps(q0, q1, _MM_SHUFFLE(3, 1, 3, 1));
        const __m256i mixed = _mm256_and_si256(_mm256_castps_si256(_mm256_add_ps(xx, yy)), abs_mask);
        const __m256i p = _mm256_permute4x64_epi64(mixed, _MM_SHUFFLE(3, 1, 2, 0));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(powers + k), p);
        const __m256i lt_lo = _mm256_cmpgt_epi32(vlo, p);
        below = _mm256_sub_epi32(below, lt_lo);
        finite = _mm256_sub_epi32(finite, _mm256_cmpgt_epi32(vlim, p));
        const int in = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_andnot_si256(lt_lo, _mm256_cmpgt_epi32(vhi, p))));
        // A whole vector at a <= k: below k + 8 <= n, within the contract.
        const __m256i lanes = _mm256_load_si256(reinterpret_cast<const __m256i *>(kLaneLut.of[in]));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(aside + a), _mm256_permutevar8x32_epi32(p, lanes));
        a += uint32_t(_mm_popcnt_u32(uint32_t(in)));
    }
    alignas(32) uint32_t lanes[2][8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes[0]), below);
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes[1]), finite);
    for (int i = 0; i < 8; ++i) {
        counts->below += lanes[0][i];
        counts->finite += lanes[1][i];
    }
    counts->set_aside += a;
    if (n - k > 0) scalar_measure(samples + 2 * k, n - k, lo, hi, powers + k, aside + a, counts);
}

}  // namespace thresh_impl

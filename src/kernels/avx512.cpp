// AVX-512 row (F, VL, BW, DQ with BMI2): compares into mask registers, packs the
// kept pairs with a register compress and writes them with an exact masked
// store. The memory form of compress is microcoded on some AMD cores, and the
// masked store never touches a position past the kept count.
#include <immintrin.h>

#include "kernels.h"

namespace thresh_impl {
namespace {

constexpr int kGT = _CMP_GT_OQ;  // ordered: false when either side is NaN, like scalar >

// Compare mask of 16 samples deinterleaved (lane order does not matter for counting).
inline __mmask16 kept16(const float *s, __m512 t) {
    const __m512 a = _mm512_loadu_ps(s), b = _mm512_loadu_ps(s + 16);
    const __m512 x = _mm512_shuffle_ps(a, b, 0x88), y = _mm512_shuffle_ps(a, b, 0xdd);
    const __m512 xx = _mm512_mul_ps(x, x), yy = _mm512_mul_ps(y, y);
    return _mm512_cmp_ps_mask(_mm512_add_ps(xx, yy), t, kGT);
}

uint32_t count(const float *samples, uint32_t n, float thresh_sq) {
    const __m512 t = _mm512_set1_ps(thresh_sq);
    uint64_t kept = 0;
    uint32_t k = 0;
    for (; k + 64 <= n; k += 64) {
        const float *s = samples + 2 * static_cast<uint64_t>(k);
        const uint64_t m = uint64_t(kept16(s, t)) | uint64_t(kept16(s + 32, t)) << 16 |
                           uint64_t(kept16(s + 64, t)) << 32 | uint64_t(kept16(s + 96, t)) << 48;
        kept += uint64_t(_mm_popcnt_u64(m));
    }
    return uint32_t(kept) + scalar::count(samples + 2 * static_cast<uint64_t>(k), n - k, thresh_sq);
}

// Compare mask of 8 samples in place: both lanes of a pair hold the same sum
// (x*x + y*y and y*y + x*x), so bits 2i and 2i+1 are sample i's outcome.
inline __mmask16 pair_mask(__m512 v, __m512 t) {
    const __m512 sq = _mm512_mul_ps(v, v);
    return _mm512_cmp_ps_mask(_mm512_add_ps(sq, _mm512_shuffle_ps(sq, sq, 0xb1)), t, kGT);
}

uint32_t compact(const float *samples, uint32_t n, uint32_t first, float thresh_sq, float *out_values,
                 uint32_t *out_indices) {
    const __m512 t = _mm512_set1_ps(thresh_sq);
    const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    uint32_t m = 0, k = 0;
    for (; k + 32 <= n; k += 32) {
        const float *s = samples + 2 * static_cast<uint64_t>(k);
        __m512 v[4];
        __mmask16 c[4];
        for (int i = 0; i < 4; ++i) {
            v[i] = _mm512_loadu_ps(s + 16 * i);
            c[i] = pair_mask(v[i], t);
        }
        if ((c[0] | c[1] | c[2] | c[3]) == 0) continue;  // nothing kept in 32 samples: the common case
        if ((c[0] & c[1] & c[2] & c[3]) == 0xffff) {     // all 32 kept: exactly 32 entries, plain stores
            const __m256i numbers = _mm256_add_epi32(_mm256_set1_epi32(int(first + k)), iota);
            for (int i = 0; i < 4; ++i) {
                _mm512_storeu_ps(out_values + 2 * (static_cast<uint64_t>(m) + 8 * i), v[i]);
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(out_indices + m + 8 * i),
                                    _mm256_add_epi32(numbers, _mm256_set1_epi32(8 * i)));
            }
            m += 32;
            continue;
        }

        for (int i = 0; i < 4; ++i) {
            const __mmask8 kept = __mmask8(_pext_u32(c[i], 0x5555));
            const uint32_t n_kept = uint32_t(_mm_popcnt_u32(kept));
            const __mmask8 head = __mmask8((1u << n_kept) - 1);
            const __m512i pairs = _mm512_maskz_compress_epi64(kept, _mm512_castps_si512(v[i]));
            _mm512_mask_storeu_epi64(out_values + 2 * static_cast<uint64_t>(m), head, pairs);
            const __m256i numbers = _mm256_add_epi32(_mm256_set1_epi32(int(first + k + 8 * i)), iota);
            _mm256_mask_storeu_epi32(out_indices + m, head, _mm256_maskz_compress_epi32(kept, numbers));
            m += n_kept;
        }
    }
    return m + scalar::compact(samples + 2 * static_cast<uint64_t>(k), n - k, first + k, thresh_sq,
                               out_values + 2 * static_cast<uint64_t>(m), out_indices + m);
}

}  // namespace

const kernel_set avx512_kernels = {"avx512", count, compact};

}  // namespace thresh_impl

// AVX-512 row (F, VL, BW, DQ with BMI2), cf32: compares 16 samples into one mask
// register in sample order and packs the kept samples' lane numbers with one
// register-form vpcompressd. Where up to two fifths are kept it picks the kept
// pairs with those numbers (vpermt2pd); where more are, it compresses the pairs
// too, 8 at a time. Only ever the register form of the compresses: AMD's cores
// run the memory form in microcode. It counts with the same compare, 32
// samples at a time. The stored formats' kernels are in avx512_stored.cpp.
#include <immintrin.h>

#include "avx512.h"
#include "compact_loop.h"
#include "kernels.h"
#include "simd256.h"

namespace thresh_impl {
namespace {

// Kept mask of the 16 samples at s (8 in a, 8 in b): bit i is sample i. The x
// and y lanes are pulled apart first, so each sum is x*x + y*y of one sample.
inline __mmask16 kept16(__m512 a, __m512 b, __m512 t) {
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    const __m512 x = _mm512_permutex2var_ps(a, even, b), y = _mm512_permutex2var_ps(a, odd, b);
    return _mm512_cmp_ps_mask(_mm512_add_ps(_mm512_mul_ps(x, x), _mm512_mul_ps(y, y)), t, kGT);
}

// Half h of 16 lane numbers, widened to the 64-bit lane numbers vpermt2pd
// takes. Zero-masked forms: GCC 12 warns on the unmasked ones' undefined source.
template <int h>
inline __m512i half_lanes(__m512i lanes) {
    return _mm512_maskz_cvtepu32_epi64(0xff, _mm512_maskz_extracti32x8_epi32(0xff, lanes, h));
}

// The row's group (see compact_loop.h): 32 samples as 4 vectors of 8.
struct group512 {
    static constexpr uint32_t size = 32;
    const __m512 t;
    __m512 v[4];
    __mmask16 m[2];  // bit i of m[j]: sample 16j + i

    explicit group512(float thresh_sq) : t(_mm512_set1_ps(thresh_sq)) {}

    bool compare(const float *s) {
        for (int j = 0; j < 2; ++j) {
            v[2 * j] = load16(s + 32 * j);
            v[2 * j + 1] = load16(s + 32 * j + 16);
            m[j] = kept16(v[2 * j], v[2 * j + 1], t);
        }
        return (m[0] | m[1]) != 0;
    }

    uint32_t bits() const { return m[0] | uint32_t(m[1]) << 16; }

    bool take(const float *s, uint32_t bits) {
        m[0] = __mmask16(bits);
        m[1] = __mmask16(bits >> 16);
        if (!bits) return false;
        for (int i = 0; i < 4; ++i) v[i] = load16(s + 16 * i);
        return true;
    }

    bool all_kept() const { return (m[0] & m[1]) == 0xffff; }

    // Where more than two fifths are kept lately, the pairs are packed by two
    // compresses, one per 8 samples, and stored whole: no branch on how many
    // were kept, which would mispredict there. Elsewhere the lane numbers
    // pick the pairs, and a step that keeps up to 4 of 16 goes out in 16- and
    // 32-byte stores: fewer bytes stored, fewer stores that straddle two cache
    // lines. (Below two fifths the picks' branches cost less than the three
    // whole stores of the compressed path.)
    uint32_t pack(uint32_t number, float *dv, uint32_t *di, uint32_t pos, bool dense) const {
        const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        for (int j = 0; j < 2; ++j) {
            const uint32_t kept = uint32_t(_mm_popcnt_u32(m[j]));
            // The kept samples' lane numbers, packed to the front: plus the first
            // number they are the sample numbers.
            const __m512i lanes = _mm512_maskz_compress_epi32(m[j], iota);
            const __m512i numbers = _mm512_add_epi32(lanes, _mm512_set1_epi32(int(number + 16 * j)));
            const __m512d a = _mm512_castps_pd(v[2 * j]), b = _mm512_castps_pd(v[2 * j + 1]);
            double *d = reinterpret_cast<double *>(dv + 2 * static_cast<uint64_t>(pos));
            if (dense) {
                const __mmask8 lo = __mmask8(m[j]), hi = __mmask8(m[j] >> 8);
                _mm512_storeu_si512(di + pos, numbers);
                _mm512_storeu_pd(d, _mm512_maskz_compress_pd(lo, a));
                _mm512_storeu_pd(d + _mm_popcnt_u32(lo), _mm512_maskz_compress_pd(hi, b));
                pos += kept;
                continue;
            }
            const __m512d pairs = _mm512_permutex2var_pd(a, half_lanes<0>(lanes), b);
            if (kept <= 4) {
                // Zero-masked extracts of the low parts: GCC 12 warns on the casts.
                _mm_storeu_si128(reinterpret_cast<__m128i *>(di + pos), _mm512_maskz_extracti32x4_epi32(0xf, numbers, 0));
                _mm256_storeu_pd(d, _mm512_maskz_extractf64x4_pd(0xf, pairs, 0));
            } else {
                _mm512_storeu_si512(di + pos, numbers);
                _mm512_storeu_pd(d, pairs);
                if (kept > 8) _mm512_storeu_pd(d + 8, _mm512_permutex2var_pd(a, half_lanes<1>(lanes), b));
            }
            pos += kept;
        }
        return pos;
    }

    void store_all(uint32_t number, float *dv, uint32_t *di) const {
        const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        for (int i = 0; i < 4; ++i) _mm512_storeu_ps(dv + 16 * i, v[i]);
        for (int j = 0; j < 2; ++j)
            _mm512_storeu_si512(di + 16 * j, _mm512_add_epi32(iota, _mm512_set1_epi32(int(number + 16 * j))));
    }
};

// The group's compare, counted: no packing, nothing stored.
uint32_t count512(const float *samples, uint32_t n, float thresh_sq) {
    group512 g(thresh_sq);
    uint32_t kept = 0, k = 0;
    for (; n - k >= group512::size; k += group512::size) {
        g.compare(samples + 2 * static_cast<uint64_t>(k));
        kept += uint32_t(_mm_popcnt_u32(g.bits()));
    }
    return kept + scalar::count(samples + 2 * static_cast<uint64_t>(k), n - k, thresh_sq);
}

}  // namespace

const kernel_row avx512_row = {
    .name = "avx512",
    .count = count512,
    .compact = compact_groups<group512>,
    .compact_room = compact_groups_room<group512>,
    .count_marked = count_marked_groups<group512>,
    .compact_marked = compact_marked_groups<group512>,
    .compact_ahead = compact_groups_room<group512, true>,
    .cu8 = &avx512_cu8,
    .ci8 = &avx512_ci8,
    .ci16 = &avx512_ci16,
    .measure = avx512_measure,
};

}  // namespace thresh_impl

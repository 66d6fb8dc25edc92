// AVX row, stored formats: converters and tests 8 samples a step, 256-bit
// float arithmetic on two 128-bit halves of integer work (no AVX2).
#include "simd256.h"
#include "stored.h"

namespace thresh_impl {
namespace {

// Eight components as floats from two 128-bit widenings (AVX has no 256-bit
// integer work; its float conversion is 256-bit).
inline __m256 floats8(__m128i lo, __m128i hi) {
    return _mm256_cvtepi32_ps(_mm256_insertf128_si256(_mm256_castsi128_si256(lo), hi, 1));
}
inline __m256 cu8_8(const unsigned char *s) {
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s));
    return scaled_u8(floats8(_mm_cvtepu8_epi32(b), _mm_cvtepu8_epi32(_mm_srli_si128(b, 4))));
}
inline __m256 ci8_8(const unsigned char *s) {
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s));
    return scaled_i8(floats8(_mm_cvtepi8_epi32(b), _mm_cvtepi8_epi32(_mm_srli_si128(b, 4))));
}
inline __m256 ci16_8(const unsigned char *s) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
    return scaled_i16(floats8(_mm_cvtepi16_epi32(b), _mm_cvtepi16_epi32(_mm_srli_si128(b, 8))));
}

// The stored formats' tests (stored.h), 8 samples a step in two 128-bit
// halves: the integer sums of kernels.h, compared as floats with the scaled threshold.
template <bool Unsigned>
struct step8bit {
    static constexpr uint32_t per = 8, bytes = 2;
    const __m256 t;
    explicit step8bit(float thresh_sq) : t(_mm256_set1_ps(thresh_sq * (Unsigned ? cu8_scale : ci8_scale))) {}
    static __m128i sums4(__m128i b) {  // of the 4 samples in the low 8 bytes of b
        __m128i a;
        if constexpr (Unsigned) {
            const __m128i v = _mm_cvtepu8_epi16(b);
            a = _mm_sub_epi16(_mm_add_epi16(v, v), _mm_set1_epi16(255));  // 2v - 255
        } else {
            a = _mm_cvtepi8_epi16(b);
        }
        return _mm_madd_epi16(a, a);  // a*a + b*b, exact
    }
    uint32_t operator()(const unsigned char *s) const {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
        return uint32_t(_mm256_movemask_ps(_mm256_cmp_ps(floats8(sums4(b), sums4(_mm_srli_si128(b, 8))), t, kGT)));
    }
};
struct step_ci16 {
    static constexpr uint32_t per = 8, bytes = 4;
    const __m256 t;
    explicit step_ci16(float thresh_sq) : t(_mm256_set1_ps(thresh_sq * ci16_scale)) {}
    uint32_t operator()(const unsigned char *s) const {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 16));
        // Each square alone, rounded to float on its own: (a, b) . (a, 0) and (a, b) . (0, b).
        const __m128i low = _mm_set1_epi32(0xffff);
        const __m256 aa = floats8(_mm_madd_epi16(lo, _mm_and_si128(lo, low)), _mm_madd_epi16(hi, _mm_and_si128(hi, low)));
        const __m256 bb =
            floats8(_mm_madd_epi16(lo, _mm_andnot_si128(low, lo)), _mm_madd_epi16(hi, _mm_andnot_si128(low, hi)));
        return uint32_t(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_add_ps(aa, bb), t, kGT)));
    }
};

}  // namespace

const stored_kernels avx_cu8 = {.convert = convert256<1, cu8_8, scalar::convert_cu8>,
                                .count_marked = count_marked_stored<step8bit<true>, scalar::count_marked_cu8>};
const stored_kernels avx_ci8 = {.convert = convert256<1, ci8_8, scalar::convert_ci8>,
                                .count_marked = count_marked_stored<step8bit<false>, scalar::count_marked_ci8>};
const stored_kernels avx_ci16 = {.convert = convert256<2, ci16_8, scalar::convert_ci16>,
                                 .count_marked = count_marked_stored<step_ci16, scalar::count_marked_ci16>};

}  // namespace thresh_impl

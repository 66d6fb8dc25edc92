// AVX2 row: one cross-lane permute packs the kept pairs of 4 samples; the
// numbers of 8 come from a table of offsets.
#include "simd256.h"
#include "stored.h"

namespace thresh_impl {
namespace {

// vpermps lanes that pack the float pairs of a 4-sample mask to the front.
constexpr packing_table<int32_t, 4, 2> kPairLut;
// For an 8-sample mask, the offsets of the kept samples, packed to the front.
// Widening 8 bytes and adding the first number costs less than a cross-lane
// permute of the numbers (vpermd), and the table is a quarter of the size.
constexpr packing_table<uint8_t, 8, 1> kOffsetLut;

struct avx2_ops {
    static int kept_mask(__m256 cmp) { return _mm256_movemask_pd(_mm256_castps_pd(cmp)); }

    static void store_kept(__m256 v, int mask, float *dst) {
        const __m256i lanes = _mm256_load_si256(reinterpret_cast<const __m256i *>(kPairLut.of[mask]));
        _mm256_storeu_ps(dst, _mm256_permutevar8x32_ps(v, lanes));
    }

    static void store_numbers(uint32_t number, int mask, uint32_t *dst) {
        const __m256i offsets = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(kOffsetLut.of[mask])));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), _mm256_add_epi32(offsets, _mm256_set1_epi32(int(number))));
    }
};

inline __m256 cu8_8(const unsigned char *s) {
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s));
    return scaled_u8(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b)));
}
inline __m256 ci8_8(const unsigned char *s) {
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s));
    return scaled_i8(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b)));
}
inline __m256 ci16_8(const unsigned char *s) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
    return scaled_i16(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(b)));
}

// The stored formats' tests (stored.h), 8 samples a step: the integer sums of
// kernels.h, compared as floats with the scaled threshold.
template <bool Unsigned>
struct step8bit {
    static constexpr uint32_t per = 8, bytes = 2;
    const __m256 t;
    explicit step8bit(float thresh_sq) : t(_mm256_set1_ps(thresh_sq * (Unsigned ? cu8_scale : ci8_scale))) {}
    uint32_t operator()(const unsigned char *s) const {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
        __m256i a;
        if constexpr (Unsigned) {
            const __m256i v = _mm256_cvtepu8_epi16(b);
            a = _mm256_sub_epi16(_mm256_add_epi16(v, v), _mm256_set1_epi16(255));  // 2v - 255
        } else {
            a = _mm256_cvtepi8_epi16(b);
        }
        const __m256 sums = _mm256_cvtepi32_ps(_mm256_madd_epi16(a, a));  // a*a + b*b, exact
        return uint32_t(_mm256_movemask_ps(_mm256_cmp_ps(sums, t, kGT)));
    }
};
struct step_ci16 {
    static constexpr uint32_t per = 8, bytes = 4;
    const __m256 t;
    explicit step_ci16(float thresh_sq) : t(_mm256_set1_ps(thresh_sq * ci16_scale)) {}
    uint32_t operator()(const unsigned char *s) const {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s));
        // Each square alone, rounded to float on its own: (a, b) . (a, 0) and (a, b) . (0, b).
        const __m256i low = _mm256_set1_epi32(0xffff);
        const __m256 aa = _mm256_cvtepi32_ps(_mm256_madd_epi16(v, _mm256_and_si256(v, low)));
        const __m256 bb = _mm256_cvtepi32_ps(_mm256_madd_epi16(v, _mm256_andnot_si256(low, v)));
        return uint32_t(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_add_ps(aa, bb), t, kGT)));
    }
};

}  // namespace

const kernel_row avx2_row = {
    .name = "avx2",
    .count = count256,
    .compact = compact_groups<group256<avx2_ops>>,
    .compact_room = compact_groups_room<group256<avx2_ops>>,
    .count_marked = count_marked256,
    .compact_marked = compact_marked_groups<group256<avx2_ops>>,
    .compact_ahead = compact_groups_room<group256<avx2_ops>, true>,
    .cu8 = {.convert = convert256<1, cu8_8, scalar::convert_cu8>,
            .count_marked = count_marked_stored<step8bit<true>, scalar::count_marked_cu8>},
    .ci8 = {.convert = convert256<1, ci8_8, scalar::convert_ci8>,
            .count_marked = count_marked_stored<step8bit<false>, scalar::count_marked_ci8>},
    .ci16 = {.convert = convert256<2, ci16_8, scalar::convert_ci16>,
             .count_marked = count_marked_stored<step_ci16, scalar::count_marked_ci16>},
};

}  // namespace thresh_impl

// AVX row, cf32: 256-bit float arithmetic, 128-bit integer work (no AVX2).
// The stored formats' kernels are in avx_stored.cpp.
#include "simd256.h"

namespace thresh_impl {
namespace {

// pshufb controls that pack the 32-bit lanes of a 4-lane mask to the front
// (0x80 zeroes the rest).
constexpr packing_table<uint8_t, 4, 4, 0x80> kIndexLut;

struct avx_ops {
    // The sign bit of each 64-bit lane is the comparison of sample i's odd lane.
    static int kept_mask(__m256 cmp) { return _mm256_movemask_pd(_mm256_castps_pd(cmp)); }

    // No cross-lane variable permute in AVX: pack each 128-bit half (2 samples).
    static void store_kept(__m256 v, int mask, float *dst) {
        static constexpr int32_t pick[4][4] = {{0, 1, 2, 3}, {0, 1, 2, 3}, {2, 3, 2, 3}, {0, 1, 2, 3}};
        const int lo_mask = mask & 3, hi_mask = mask >> 2;
        const __m128 lo = _mm_permutevar_ps(_mm256_castps256_ps128(v),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i *>(pick[lo_mask])));
        const __m128 hi = _mm_permutevar_ps(_mm256_extractf128_ps(v, 1),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i *>(pick[hi_mask])));
        _mm_storeu_ps(dst, lo);
        _mm_storeu_ps(dst + 2 * _mm_popcnt_u32(uint32_t(lo_mask)), hi);
    }

    // Integer work is 128-bit: the numbers of 4 samples at a time.
    static void store_numbers(uint32_t number, int mask, uint32_t *dst) {
        const __m128i lo = _mm_add_epi32(_mm_set1_epi32(int(number)), _mm_setr_epi32(0, 1, 2, 3));
        const __m128i hi = _mm_add_epi32(lo, _mm_set1_epi32(4));
        const int lo_mask = mask & 15, hi_mask = mask >> 4;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst),
                         _mm_shuffle_epi8(lo, _mm_load_si128(reinterpret_cast<const __m128i *>(kIndexLut.of[lo_mask]))));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + _mm_popcnt_u32(uint32_t(lo_mask))),
                         _mm_shuffle_epi8(hi, _mm_load_si128(reinterpret_cast<const __m128i *>(kIndexLut.of[hi_mask]))));
    }
};

}  // namespace

const kernel_row avx_row = {
    .name = "avx",
    .count = count256,
    .compact = compact_groups<group256<avx_ops>>,
    .compact_room = compact_groups_room<group256<avx_ops>>,
    .count_marked = count_marked256,
    .compact_marked = compact_marked_groups<group256<avx_ops>>,
    .compact_ahead = compact_groups_room<group256<avx_ops>, true>,
    .cu8 = &avx_cu8,
    .ci8 = &avx_ci8,
    .ci16 = &avx_ci16,
    .measure = avx_measure,
};

}  // namespace thresh_impl

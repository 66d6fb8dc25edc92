// AVX2 row, cf32: one cross-lane permute packs the kept pairs of 4 samples; the
// numbers of 8 come from a table of offsets. The stored formats' kernels are
// in avx2_stored.cpp.
#include "avx2.h"
#include "simd256.h"

namespace thresh_impl {
namespace {

// vpermps lanes that pack the float pairs of a 4-sample mask to the front.
constexpr packing_table<int32_t, 4, 2> kPairLut;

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

}  // namespace

const kernel_row avx2_row = {
    .name = "avx2",
    .count = count256,
    .compact = compact_groups<group256<avx2_ops>>,
    .compact_room = compact_groups_room<group256<avx2_ops>>,
    .count_marked = count_marked256,
    .compact_marked = compact_marked_groups<group256<avx2_ops>>,
    .compact_ahead = compact_groups_room<group256<avx2_ops>, true>,
    .cu8 = &avx2_cu8,
    .ci8 = &avx2_ci8,
    .ci16 = &avx2_ci16,
    .measure = avx2_measure,
};

}  // namespace thresh_impl

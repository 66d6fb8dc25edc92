// AVX2 row: one cross-lane permute packs the kept pairs of 4 samples, and one
// packs the numbers of 8.
#include "simd256.h"

namespace thresh_impl {
namespace {

// vpermps lanes that pack the float pairs of a 4-sample mask to the front.
constexpr packing_table<int32_t, 4, 2> kPairLut;
// vpermd lanes that pack the numbers of an 8-sample mask to the front.
constexpr packing_table<int32_t, 8, 1> kNumberLut;

struct avx2_ops {
    static int kept_mask(__m256 cmp) { return _mm256_movemask_pd(_mm256_castps_pd(cmp)); }

    static void store_kept(__m256 v, int mask, float *dst) {
        const __m256i lanes = _mm256_load_si256(reinterpret_cast<const __m256i *>(kPairLut.of[mask]));
        _mm256_storeu_ps(dst, _mm256_permutevar8x32_ps(v, lanes));
    }

    static void store_numbers(uint32_t number, int mask, uint32_t *dst) {
        const __m256i numbers = _mm256_add_epi32(_mm256_set1_epi32(int(number)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        const __m256i lanes = _mm256_load_si256(reinterpret_cast<const __m256i *>(kNumberLut.of[mask]));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), _mm256_permutevar8x32_epi32(numbers, lanes));
    }
};

}  // namespace

const kernel_row avx2_row = {"avx2", count256, compact256<avx2_ops>, compact256_room<avx2_ops>};

}  // namespace thresh_impl

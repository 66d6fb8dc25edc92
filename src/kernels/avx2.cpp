// AVX2 row: one cross-lane permute packs the kept pairs of 4 samples.
#include "simd256.h"

namespace thresh_impl {
namespace {

struct pair_lut {
    alignas(32) int32_t lanes[16][8];
    constexpr pair_lut() : lanes{} {
        for (int m = 0; m < 16; ++m) {
            int o = 0;
            for (int i = 0; i < 4; ++i)
                if (m >> i & 1) {
                    lanes[m][o++] = 2 * i;
                    lanes[m][o++] = 2 * i + 1;
                }
        }
    }
};
constexpr pair_lut kPairLut;

struct avx2_row {
    static int kept_mask(__m256 cmp) { return _mm256_movemask_pd(_mm256_castps_pd(cmp)); }

    static void store_kept(__m256 v, int mask, float *dst) {
        const __m256i lanes = _mm256_load_si256(reinterpret_cast<const __m256i *>(kPairLut.lanes[mask]));
        _mm256_storeu_ps(dst, _mm256_permutevar8x32_ps(v, lanes));
    }
};

}  // namespace

const kernel_set avx2_kernels = {"avx2", count256, compact256<avx2_row>};

}  // namespace thresh_impl

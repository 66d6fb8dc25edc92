// AVX-512 row (F, VL, BW, DQ with BMI2): compares into mask registers and packs
// the kept pairs with a table-driven permute into a private staging area that
// leaves in exact-size copies, so no position past the kept count is ever
// written. On AMD Zen 4/5, vpcompress is slower than the permute (and
// microcoded in its memory form).
#include <immintrin.h>

#include "kernels.h"
#include "packing_table.h"
#include "simd256.h"
#include "staging_area.h"

namespace thresh_impl {
namespace {

// For each 8-bit kept mask, the numbers of its set lanes in ascending order.
// A table and a permute: vpcompress is slower than vpermq on AMD Zen 4/5.
constexpr packing_table<uint8_t, 8, 1> kLanes;

// 16 floats through two 256-bit loads: on AMD Zen 5, 512-bit loads stream a
// block out of L3 about 1.5x slower than 256-bit ones. For the same reason this
// row counts with the 256-bit loop of simd256.h.
inline __m512 load16(const float *s) {
    return _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(s)), _mm256_loadu_ps(s + 8), 1);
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
    // Busy groups pack here with plain stores and leave in exact-size copies:
    // cheaper than a masked store per vector straddling output cache lines.
    staging_area<512> area;
    const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    uint32_t m = 0, k = 0, m_at_mark = 0, k_at_mark = 0;
    bool dense = false;
    for (; k + 32 <= n; k += 32) {
        const float *s = samples + 2 * static_cast<uint64_t>(k);
        __m512 v[4];
        __mmask16 c[4];
        for (int i = 0; i < 4; ++i) {
            v[i] = load16(s + 16 * i);
            c[i] = pair_mask(v[i], t);
        }
        if ((c[0] | c[1] | c[2] | c[3]) == 0) continue;  // nothing kept in 32 samples: the common case
        if ((c[0] & c[1] & c[2] & c[3]) == 0xffff) {     // all 32 kept: exactly 32 entries, plain stores
            if (area.used) area.flush_to(out_values, out_indices, m);
            const __m256i numbers = _mm256_add_epi32(_mm256_set1_epi32(int(first + k)), iota);
            for (int i = 0; i < 4; ++i) {
                _mm512_storeu_ps(out_values + 2 * (static_cast<uint64_t>(m) + 8 * i), v[i]);
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(out_indices + m + 8 * i),
                                    _mm256_add_epi32(numbers, _mm256_set1_epi32(8 * i)));
            }
            m += 32;
            continue;
        }

        // Where kept samples are sparse, skip the empty vectors of a busy group;
        // where they are dense, that branch would mispredict: take every vector.
        // The mode follows the density since the last look, at least 256 samples
        // back, so it is itself predictable.
        if (k - k_at_mark >= 256) {
            const uint32_t kept_so_far = m + area.used;
            dense = (kept_so_far - m_at_mark) * 32 > k - k_at_mark;
            m_at_mark = kept_so_far;
            k_at_mark = k;
        }
        if (area.used > area.cap - 32) area.flush_to(out_values, out_indices, m);
        for (int i = 0; i < 4; ++i) {
            if (!dense && c[i] == 0) continue;
            const uint32_t kept = _pext_u32(c[i], 0x5555);
            // Lane numbers of the kept samples, packed to the front: they pick the
            // pairs out of v and, plus the first number, are the sample numbers.
            const __m128i lanes = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(kLanes.of[kept]));
            const __m512i pick = _mm512_maskz_cvtepu8_epi64(0xff, lanes);
            const __m512i pairs = _mm512_maskz_permutexvar_epi64(0xff, pick, _mm512_castps_si512(v[i]));
            _mm512_storeu_si512(area.values + 2 * area.used, pairs);
            const __m256i numbers =
                _mm256_add_epi32(_mm256_set1_epi32(int(first + k + 8 * i)), _mm256_cvtepu8_epi32(lanes));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(area.indices + area.used), numbers);
            area.used += uint32_t(_mm_popcnt_u32(kept));
        }
    }
    area.flush_to(out_values, out_indices, m);
    return m + scalar::compact(samples + 2 * static_cast<uint64_t>(k), n - k, first + k, thresh_sq,
                               out_values + 2 * static_cast<uint64_t>(m), out_indices + m);
}

}  // namespace

const kernel_row avx512_row = {"avx512", count256, compact};

}  // namespace thresh_impl

// AVX-512 row (F, VL, BW, DQ with BMI2): compares 16 samples into one mask
// register in sample order, packs the kept samples' lane numbers with one
// register-form vpcompressd, and picks the kept pairs with them (vpermt2pd):
// one compress per 16 samples, never the memory form (microcoded and slow on
// AMD Zen 4/5). The packing position is carried in a register.
#include <immintrin.h>

#include "kernels.h"
#include "simd256.h"
#include "staging_area.h"

namespace thresh_impl {
namespace {

// 16 floats through two 256-bit loads: on AMD Zen 5, 512-bit loads stream a
// block out of L3 about 1.5x slower than 256-bit ones.
inline __m512 load16(const float *s) {
    return _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(s)), _mm256_loadu_ps(s + 8), 1);
}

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

constexpr uint32_t kGroup512 = 32;  // samples per compaction step

// Loads 32 samples as 4 vectors of 8 and compares them: bit i of m[j] is
// sample 16j + i. Returns the union of the masks, zero when none is kept.
inline uint32_t compare_group512(const float *s, __m512 t, __m512 *v, __mmask16 *m) {
    for (int j = 0; j < 2; ++j) {
        v[2 * j] = load16(s + 32 * j);
        v[2 * j + 1] = load16(s + 32 * j + 16);
        m[j] = kept16(v[2 * j], v[2 * j + 1], t);
    }
    return uint32_t(m[0]) | uint32_t(m[1]);
}

// Packs the kept samples of a compared group (numbered from `number`) to
// dv[2 pos ..] and di[pos ..]; returns pos plus the number kept. Whole-vector
// stores: may write garbage up to entry pos + 31. With `dense`, the second
// half of each 16's pairs is stored whether or not it holds any: where about
// half is kept, that branch would mispredict.
inline uint32_t pack_group512(const __m512 *v, const __mmask16 *m, uint32_t number, float *dv, uint32_t *di,
                              uint32_t pos, bool dense) {
    const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (int j = 0; j < 2; ++j) {
        const uint32_t kept = uint32_t(_mm_popcnt_u32(m[j]));
        // The kept samples' lane numbers, packed to the front: plus the first
        // number they are the sample numbers, and they pick the pairs.
        const __m512i lanes = _mm512_maskz_compress_epi32(m[j], iota);
        _mm512_storeu_si512(di + pos, _mm512_add_epi32(lanes, _mm512_set1_epi32(int(number + 16 * j))));
        const __m512d a = _mm512_castps_pd(v[2 * j]), b = _mm512_castps_pd(v[2 * j + 1]);
        double *d = reinterpret_cast<double *>(dv + 2 * static_cast<uint64_t>(pos));
        _mm512_storeu_pd(d, _mm512_permutex2var_pd(a, half_lanes<0>(lanes), b));
        if (dense || kept > 8) _mm512_storeu_pd(d + 8, _mm512_permutex2var_pd(a, half_lanes<1>(lanes), b));
        pos += kept;
    }
    return pos;
}

// Stores a whole group, every sample kept, as its 32 entries and nothing past them.
inline void store_all(const __m512 *v, uint32_t number, float *dv, uint32_t *di) {
    const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (int i = 0; i < 4; ++i) _mm512_storeu_ps(dv + 16 * i, v[i]);
    for (int j = 0; j < 2; ++j)
        _mm512_storeu_si512(di + 16 * j, _mm512_add_epi32(iota, _mm512_set1_epi32(int(number + 16 * j))));
}

// Whether more than a third was kept between two looks at least 256 samples
// apart: the packing mode follows the density, so it is itself predictable.
struct density {
    uint32_t k_mark = 0, kept_mark = 0;
    bool dense = false;
    void look(uint32_t k, uint32_t kept) {
        if (k - k_mark < 256) return;
        dense = (kept - kept_mark) * 3 > k - k_mark;
        k_mark = k;
        kept_mark = kept;
    }
};

// compact_room's loop; with direct false, nothing is written past the kept
// count (compact). While a whole group's worth of room is left, groups pack
// straight into the output; after that, into a private staging area that
// leaves in exact-size copies.
uint32_t compact_within(const float *samples, uint32_t n, uint32_t first, float thresh_sq, float *out_values,
                        uint32_t *out_indices, uint32_t room, bool direct) {
    const __m512 t = _mm512_set1_ps(thresh_sq);
    uint32_t written = 0, k = 0;
    __m512 v[4];
    __mmask16 m[2];
    density d;
    if (direct) {
        for (; k + kGroup512 <= n && uint64_t(written) + kGroup512 <= room; k += kGroup512) {
            if (!compare_group512(samples + 2 * static_cast<uint64_t>(k), t, v, m)) continue;
            if ((m[0] & m[1]) == 0xffff) {
                store_all(v, first + k, out_values + 2 * static_cast<uint64_t>(written), out_indices + written);
                written += kGroup512;
                continue;
            }
            d.look(k, written);
            written = pack_group512(v, m, first + k, out_values, out_indices, written, d.dense);
        }
    }
    staging_area<1024> area;
    uint32_t used = 0;
    for (; k + kGroup512 <= n; k += kGroup512) {
        if (!compare_group512(samples + 2 * static_cast<uint64_t>(k), t, v, m)) continue;  // the common case
        // All 32 kept, and room for them: exactly 32 entries, straight to the output.
        if ((m[0] & m[1]) == 0xffff && uint64_t(written) + used + kGroup512 <= room) {
            flush_within(area, used, out_values, out_indices, written, room);
            used = 0;
            store_all(v, first + k, out_values + 2 * static_cast<uint64_t>(written), out_indices + written);
            written += kGroup512;
            continue;
        }
        if (used > area.cap - kGroup512) {
            flush_within(area, used, out_values, out_indices, written, room);
            used = 0;
        }
        d.look(k, written + used);
        used = pack_group512(v, m, first + k, area.values, area.indices, used, d.dense);
    }
    flush_within(area, used, out_values, out_indices, written, room);
    // The tail (under a group) goes through the staging area too, so the room holds.
    used = scalar::compact(samples + 2 * static_cast<uint64_t>(k), n - k, first + k, thresh_sq, area.values,
                           area.indices);
    flush_within(area, used, out_values, out_indices, written, room);
    return written;
}

uint32_t compact(const float *samples, uint32_t n, uint32_t first, float thresh_sq, float *out_values,
                 uint32_t *out_indices) {
    return compact_within(samples, n, first, thresh_sq, out_values, out_indices, UINT32_MAX, false);
}

uint32_t compact_room(const float *samples, uint32_t n, uint32_t first, float thresh_sq, float *out_values,
                      uint32_t *out_indices, uint32_t room) {
    return compact_within(samples, n, first, thresh_sq, out_values, out_indices, room, true);
}

}  // namespace

const kernel_row avx512_row = {"avx512", count256, compact, compact_room};

}  // namespace thresh_impl

// Loops shared by the 256-bit rows (AVX and AVX2). Each row's translation unit
// includes this header and is built for its own instruction set; everything
// here has internal linkage, so no row ever runs another row's copy.
//
// A row supplies a struct of
//   static int  kept_mask(__m256 cmp)                 bit i: sample i of the 4 kept
//   static void store_kept(__m256 v, int mask, float *dst)
//       writes the kept pairs of v (4 samples) to dst[0 ..], packed and in
//       order; may write garbage up to dst[7]
//   static void store_numbers(uint32_t number, int mask, uint32_t *dst)
//       writes number + i for each set bit i of the 8-bit mask to dst[0 ..],
//       packed and in order; may write garbage up to dst[7]
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "kernels.h"
#include "packing_table.h"
#include "staging_area.h"

namespace thresh_impl {
namespace {

constexpr int kGT = _CMP_GT_OQ;  // ordered: false when either side is NaN, like scalar >

// Squared magnitudes of 8 samples, deinterleaved: the lanes hold samples
// 0 1 4 5 2 3 6 7, which does not matter for counting.
inline __m256 sums8(const float *s) {
    const __m256 a = _mm256_loadu_ps(s), b = _mm256_loadu_ps(s + 8);
    const __m256 x = _mm256_shuffle_ps(a, b, 0x88), y = _mm256_shuffle_ps(a, b, 0xdd);
    const __m256 xx = _mm256_mul_ps(x, x), yy = _mm256_mul_ps(y, y);
    return _mm256_add_ps(xx, yy);
}

// For 4 samples in place: lanes 2i and 2i+1 both hold sample i's squared
// magnitude (x*x + y*y and y*y + x*x, the same float), so the comparison mask
// covers whole pairs.
inline __m256 pair_sums(__m256 v) {
    const __m256 sq = _mm256_mul_ps(v, v);
    return _mm256_add_ps(sq, _mm256_permute_ps(sq, 0xb1));
}

inline uint32_t count256(const float *samples, uint32_t n, float thresh_sq) {
    const __m256 t = _mm256_set1_ps(thresh_sq);
    uint32_t kept = 0, k = 0;
    for (; k + 32 <= n; k += 32) {
        const float *s = samples + 2 * static_cast<uint64_t>(k);
        const uint32_t m0 = _mm256_movemask_ps(_mm256_cmp_ps(sums8(s), t, kGT));
        const uint32_t m1 = _mm256_movemask_ps(_mm256_cmp_ps(sums8(s + 16), t, kGT));
        const uint32_t m2 = _mm256_movemask_ps(_mm256_cmp_ps(sums8(s + 32), t, kGT));
        const uint32_t m3 = _mm256_movemask_ps(_mm256_cmp_ps(sums8(s + 48), t, kGT));
        kept += uint32_t(_mm_popcnt_u32(m0 | m1 << 8 | m2 << 16 | m3 << 24));
    }
    return kept + scalar::count(samples + 2 * static_cast<uint64_t>(k), n - k, thresh_sq);
}

constexpr uint32_t kGroup = 32;  // samples per compaction step

// Loads 32 samples as 8 vectors of 4 and compares them: m[i] holds the kept
// mask of v[i]; returns the union of the masks, zero when none is kept. Masks
// leave the vector registers at once, so the 8 vectors of samples fit in them.
template <class Ops>
inline uint32_t compare_group(const float *s, __m256 t, __m256 *v, int *m) {
    uint32_t any = 0;
    for (int i = 0; i < 8; ++i) {
        v[i] = _mm256_loadu_ps(s + 8 * i);
        m[i] = Ops::kept_mask(_mm256_cmp_ps(pair_sums(v[i]), t, kGT));
        any |= uint32_t(m[i]);
    }
    return any;
}

// Packs the kept samples of a compared group (numbered from `number`) to
// dv[2 pos ..] and di[pos ..]; returns pos plus the number kept. Whole-vector
// stores: may write garbage up to entry pos + 31. The position is a local
// carried in a register from store to store: kept in memory (the staging
// area's member), it would be reloaded after every vector store, which may
// alias it, and each step would wait on a store-forward.
template <class Ops>
inline uint32_t pack_group(const __m256 *v, const int *m, uint32_t number, float *dv, uint32_t *di,
                           uint32_t pos) {
    for (int j = 0; j < 4; ++j) {
        const int lo = m[2 * j], hi = m[2 * j + 1];
        const uint32_t mid = pos + uint32_t(_mm_popcnt_u32(uint32_t(lo)));
        Ops::store_kept(v[2 * j], lo, dv + 2 * static_cast<uint64_t>(pos));
        Ops::store_kept(v[2 * j + 1], hi, dv + 2 * static_cast<uint64_t>(mid));
        Ops::store_numbers(number + 8 * j, lo | hi << 4, di + pos);
        pos = mid + uint32_t(_mm_popcnt_u32(uint32_t(hi)));
    }
    return pos;
}

// Appends up to room - written staged entries to the output at `written`, and advances it.
template <uint32_t Cap>
inline void flush_within(const staging_area<Cap> &area, uint32_t used, float *out_values, uint32_t *out_indices,
                         uint32_t &written, uint32_t room) {
    const uint32_t take = used < room - written ? used : room - written;
    std::memcpy(out_values + 2 * static_cast<uint64_t>(written), area.values, take * 2 * sizeof(float));
    std::memcpy(out_indices + written, area.indices, take * sizeof(uint32_t));
    written += take;
}

// compact_room's loop; with direct false, nothing is written past the kept
// count (compact). While a whole group's worth of room is left, groups pack
// straight into the output; after that, into a private staging area that
// leaves in exact-size copies.
template <class Ops>
uint32_t compact256_within(const float *samples, uint32_t n, uint32_t first, float thresh_sq, float *out_values,
                           uint32_t *out_indices, uint32_t room, bool direct) {
    const __m256 t = _mm256_set1_ps(thresh_sq);
    uint32_t written = 0, k = 0;
    __m256 v[8];
    int m[8];
    if (direct) {
        for (; k + kGroup <= n && uint64_t(written) + kGroup <= room; k += kGroup)
            if (compare_group<Ops>(samples + 2 * static_cast<uint64_t>(k), t, v, m))
                written = pack_group<Ops>(v, m, first + k, out_values, out_indices, written);
    }
    staging_area<1024> area;
    uint32_t used = 0;
    for (; k + kGroup <= n; k += kGroup) {
        if (!compare_group<Ops>(samples + 2 * static_cast<uint64_t>(k), t, v, m)) continue;  // the common case
        if (used > area.cap - kGroup) {
            flush_within(area, used, out_values, out_indices, written, room);
            used = 0;
        }
        used = pack_group<Ops>(v, m, first + k, area.values, area.indices, used);
    }
    flush_within(area, used, out_values, out_indices, written, room);
    // The tail (under a group) goes through the staging area too, so the room holds.
    used = scalar::compact(samples + 2 * static_cast<uint64_t>(k), n - k, first + k, thresh_sq, area.values,
                           area.indices);
    flush_within(area, used, out_values, out_indices, written, room);
    return written;
}

template <class Ops>
uint32_t compact256(const float *samples, uint32_t n, uint32_t first, float thresh_sq, float *out_values,
                    uint32_t *out_indices) {
    return compact256_within<Ops>(samples, n, first, thresh_sq, out_values, out_indices, UINT32_MAX, false);
}

template <class Ops>
uint32_t compact256_room(const float *samples, uint32_t n, uint32_t first, float thresh_sq, float *out_values,
                         uint32_t *out_indices, uint32_t room) {
    return compact256_within<Ops>(samples, n, first, thresh_sq, out_values, out_indices, room, true);
}

}  // namespace
}  // namespace thresh_impl

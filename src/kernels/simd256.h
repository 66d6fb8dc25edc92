// Loops shared by the 256-bit rows (AVX and AVX2); the AVX-512 row takes only
// the comparison predicate from here. Each row's translation unit includes
// this header and is built for its own instruction set; everything here has
// internal linkage, so no row ever runs another row's copy.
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

#include "compact_loop.h"
#include "kernels.h"
#include "packing_table.h"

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

// The same 8 samples' squared magnitudes in sample order: 128-bit loads put
// samples 0, 1, 4, 5 in one register and 2, 3, 6, 7 in the other, so the
// in-lane shuffles that pull x and y apart leave them in order. The extra
// loads cost a little, so only marking uses it.
inline __m256 sums8_ordered(const float *s) {
    const __m256 a = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(s)), _mm_loadu_ps(s + 8), 1);
    const __m256 b = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(s + 4)), _mm_loadu_ps(s + 12), 1);
    const __m256 x = _mm256_shuffle_ps(a, b, 0x88), y = _mm256_shuffle_ps(a, b, 0xdd);
    return _mm256_add_ps(_mm256_mul_ps(x, x), _mm256_mul_ps(y, y));
}

// For 4 samples in place: lanes 2i and 2i+1 both hold sample i's squared
// magnitude (x*x + y*y and y*y + x*x, the same float), so the comparison mask
// covers whole pairs.
inline __m256 pair_sums(__m256 v) {
    const __m256 sq = _mm256_mul_ps(v, v);
    return _mm256_add_ps(sq, _mm256_permute_ps(sq, 0xb1));
}

// Kept bits of the 32 samples at s, 8 to a byte in the lane order of Sums.
template <__m256 (*Sums)(const float *)>
inline uint32_t kept32(const float *s, __m256 t) {
    const uint32_t m0 = _mm256_movemask_ps(_mm256_cmp_ps(Sums(s), t, kGT));
    const uint32_t m1 = _mm256_movemask_ps(_mm256_cmp_ps(Sums(s + 16), t, kGT));
    const uint32_t m2 = _mm256_movemask_ps(_mm256_cmp_ps(Sums(s + 32), t, kGT));
    const uint32_t m3 = _mm256_movemask_ps(_mm256_cmp_ps(Sums(s + 48), t, kGT));
    return m0 | m1 << 8 | m2 << 16 | m3 << 24;
}

inline uint32_t count256(const float *samples, uint32_t n, float thresh_sq) {
    const __m256 t = _mm256_set1_ps(thresh_sq);
    uint32_t kept = 0, k = 0;
    for (; n - k >= 32; k += 32)
        kept += uint32_t(_mm_popcnt_u32(kept32<sums8>(samples + 2 * static_cast<uint64_t>(k), t)));
    return kept + scalar::count(samples + 2 * static_cast<uint64_t>(k), n - k, thresh_sq);
}

// kernel_row::count_marked for the 256-bit rows, from ordered loads: cheaper
// than putting sums8's bits in order afterwards.
inline uint32_t count_marked256(const float *samples, uint32_t n, float thresh_sq, uint32_t *marks) {
    const __m256 t = _mm256_set1_ps(thresh_sq);
    uint32_t kept = 0, k = 0;
    for (; n - k >= 32; k += 32) {
        const uint32_t word = kept32<sums8_ordered>(samples + 2 * static_cast<uint64_t>(k), t);
        marks[k / 32] = word;
        kept += uint32_t(_mm_popcnt_u32(word));
    }
    return kept + scalar::count_marked(samples, k, n, thresh_sq, marks);
}

// The 256-bit rows' group (see compact_loop.h): 32 samples as 8 vectors of 4.
// Masks leave the vector registers at once, so the 8 vectors of samples fit in
// them. No whole-group path: where all is kept, packing is plain stores anyway.
template <class Ops>
struct group256 {
    static constexpr uint32_t size = 32;
    const __m256 t;
    __m256 v[8];
    int m[8];  // m[i]: the kept mask of v[i]

    explicit group256(float thresh_sq) : t(_mm256_set1_ps(thresh_sq)) {}

    bool compare(const float *s) {
        uint32_t any = 0;
        for (int i = 0; i < 8; ++i) {
            v[i] = _mm256_loadu_ps(s + 8 * i);
            m[i] = Ops::kept_mask(_mm256_cmp_ps(pair_sums(v[i]), t, kGT));
            any |= uint32_t(m[i]);
        }
        return any != 0;
    }

    uint32_t bits() const {
        uint32_t b = 0;
        for (int i = 0; i < 8; ++i) b |= uint32_t(m[i]) << (4 * i);
        return b;
    }

    bool take(const float *s, uint32_t bits) {
        for (int i = 0; i < 8; ++i) m[i] = int(bits >> (4 * i) & 15);
        if (!bits) return false;
        for (int i = 0; i < 8; ++i) v[i] = _mm256_loadu_ps(s + 8 * i);
        return true;
    }

    bool all_kept() const { return false; }
    void store_all(uint32_t, float *, uint32_t *) const {}

    uint32_t pack(uint32_t number, float *dv, uint32_t *di, uint32_t pos, bool /*dense*/) const {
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
};

// stored_kernels::convert for the 256-bit rows: 8 components of Bytes bytes
// each a step, widened, converted and scaled by the row's Eight; the last few
// by the scalar twin.
template <uint32_t Bytes, __m256 (*Eight)(const unsigned char *), void (*Tail)(const void *, uint32_t, float *)>
void convert256(const void *stored, uint32_t n, float *out) {
    const auto *s = static_cast<const unsigned char *>(stored);
    const uint64_t count = 2 * uint64_t(n);
    uint64_t i = 0;
    for (; count - i >= 32; i += 32)
        for (uint64_t j = i; j < i + 32; j += 8) _mm256_storeu_ps(out + j, Eight(s + j * Bytes));
    Tail(s + i * Bytes, uint32_t((count - i) / 2), out + i);
}

// The rule's scales and the unsigned offset (kernels.h, component), 8 lanes.
inline __m256 scaled_u8(__m256 f) {
    return _mm256_mul_ps(_mm256_sub_ps(f, _mm256_set1_ps(127.5f)), _mm256_set1_ps(0x1p-7f));
}
inline __m256 scaled_i8(__m256 f) { return _mm256_mul_ps(f, _mm256_set1_ps(0x1p-7f)); }
inline __m256 scaled_i16(__m256 f) { return _mm256_mul_ps(f, _mm256_set1_ps(0x1p-15f)); }

}  // namespace
}  // namespace thresh_impl

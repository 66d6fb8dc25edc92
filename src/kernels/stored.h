// What the rows and the scanner share for stored samples: the marking loop
// (stored_kernels::count_marked), whole words of marks from a row's step,
// which tests a few samples in registers by the integers of the rule's test
// (kernels.h), and the tail by the scalar twin; cu8's 16-bit limit; and the
// listing and packing of sparse marked samples one by one. Internal linkage,
// so each translation unit builds its own copy for its own instruction set.
//
// A step type S supplies
//   static constexpr uint32_t per              samples a step tests (dividing 32)
//   static constexpr uint32_t bytes            stored bytes per sample
//   explicit S(float thresh_sq)
//   uint32_t operator()(const unsigned char *s) const
//       loads `per` samples at s; bit i says sample i is kept
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels.h"

#if defined(__SSE2__)
#include <immintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace thresh_impl {
namespace {

// cu8's test in 16-bit integers, for rows that test 32 samples a step: with
// e = |v - 127.5| - 1/2 (0 .. 127, the smaller of v ^ 0x80 and v ^ 0x7f as
// unsigned bytes), 2v - 255 is +-(2e + 1), so a*a + b*b of the rule's test
// (kernels.h) is 4g + 2 with g = e(e + 1) + f(f + 1), which a multiply-add of
// unsigned by signed bytes (vpmaddubsw) forms exactly (at most 32512). For an
// integer g, 4g + 2 > thresh_sq * 2^16 exactly when g > the floor of
// (thresh_sq * 2^16 - 2) / 4, worked out here in double (exact there) and
// clamped: -1 keeps every sample, 32767 none (as a NaN threshold keeps none).
inline int16_t cu8_limit(float thresh_sq) {
    const double g = std::floor((double(thresh_sq * cu8_scale) - 2) / 4);
    return int16_t(!(g < 32767) ? 32767 : g < -1 ? -1 : g);
}

// Samples whose marks marked_positions lists in one go: their words fit one 64-bit mask.
constexpr uint32_t marked_part = 64 * 32;

// Bit w set where marks[w] is not 0, for the first `words` (at most 64): a
// few words a compare in the instruction set this file is built for, where
// one word at a time took a shift and a compare each, for every tile.
inline uint64_t words_marking(const uint32_t *marks, uint32_t words) {
    uint64_t marking = 0;
    uint32_t w = 0;
#if defined(__AVX512F__)
    for (; words - w >= 16; w += 16) {
        const __m512i sixteen = _mm512_loadu_si512(marks + w);
        marking |= uint64_t(_mm512_test_epi32_mask(sixteen, sixteen)) << w;
    }
#elif defined(__AVX2__)
    for (; words - w >= 8; w += 8) {
        const __m256i eight = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(marks + w));
        const __m256i zero = _mm256_cmpeq_epi32(eight, _mm256_setzero_si256());
        marking |= uint64_t(~_mm256_movemask_ps(_mm256_castsi256_ps(zero)) & 0xff) << w;
    }
#elif defined(__SSE2__)
    for (; words - w >= 4; w += 4) {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i *>(marks + w));
        const __m128i zero = _mm_cmpeq_epi32(four, _mm_setzero_si128());
        marking |= uint64_t(~_mm_movemask_ps(_mm_castsi128_ps(zero)) & 0xf) << w;
    }
#elif defined(__ARM_NEON)
    const uint32x4_t bit = {1, 2, 4, 8};
    for (; words - w >= 4; w += 4) {
        const uint32x4_t four = vld1q_u32(marks + w);
        marking |= uint64_t(vaddvq_u32(vandq_u32(vtstq_u32(four, four), bit))) << w;
    }
#endif
    for (; w < words; ++w) marking |= uint64_t(marks[w] != 0) << w;
    return marking;
}

// A word's two lowest marks as base + their bit numbers, to out[at] and
// out[at + 1] whatever the word holds, and cleared from bits; returns at moved
// on past those that were there. out needs room for at + 2 entries.
template <class T>
inline uint32_t list_two(uint32_t &bits, uint32_t base, T *out, uint32_t at) {
    // The top bit keeps the count of trailing zeros defined when bits is 0.
    for (int i = 0; i < 2; ++i, bits &= bits - 1) {
        out[at] = T(base + uint32_t(__builtin_ctz(bits | 1u << 31)));
        at += bits != 0;
    }
    return at;
}

// The positions of the marked samples among the first len (at most
// marked_part), ascending, into pos; returns how many. Only words that mark any
// are visited, and two positions of each are written whatever it holds, the
// list moving on past each that was there: a branch only where a word marks
// more than two, rare where marks are sparse. (Four cost more in the writes
// than they saved in branches; a plain loop over the bits mispredicted from 1%
// kept on: docs/performance.md.) pos needs room for len + 1 entries.
inline uint32_t marked_positions(const uint32_t *marks, uint32_t len, uint16_t *pos) {
    uint64_t marking = words_marking(marks, (len + 31) / 32);
    uint32_t m = 0;
    for (; marking; marking &= marking - 1) {
        const uint32_t w = uint32_t(__builtin_ctzll(marking));
        uint32_t bits = marks[w];
        m = list_two(bits, 32 * w, pos, m);
        for (; bits; bits &= bits - 1) pos[m++] = uint16_t(32 * w + __builtin_ctz(bits));
    }
    return m;
}

// Packs the samples of components T at the given positions (of `count`),
// converted, to out_values and out_indices numbered first + position; at most
// room of them, nothing past them. Returns how many.
template <class T>
uint32_t pack_positions(const unsigned char *stored, const uint16_t *pos, uint32_t count, uint32_t first,
                        float *out_values, uint32_t *out_indices, uint32_t room) {
    const uint32_t take = std::min(count, room);
    for (uint32_t m = 0; m < take; ++m) {
        T xy[2];
        std::memcpy(xy, stored + 2 * sizeof(T) * pos[m], sizeof xy);
        out_values[2 * uint64_t(m)] = component(xy[0]);
        out_values[2 * uint64_t(m) + 1] = component(xy[1]);
        out_indices[m] = first + pos[m];
    }
    return take;
}

template <class S, uint32_t (*Tail)(const void *, uint32_t, float, uint32_t *)>
uint32_t count_marked_stored(const void *stored, uint32_t n, float thresh_sq, uint32_t *marks) {
    static_assert(32 % S::per == 0, "steps tile a word of marks");
    const auto *s = static_cast<const unsigned char *>(stored);
    const S step(thresh_sq);
    const auto word = [&](uint32_t k) {
        uint32_t bits = 0;
        for (uint32_t j = 0; j < 32; j += S::per) bits |= step(s + uint64_t(k + j) * S::bytes) << j;
        return bits;
    };
    uint32_t kept = 0, k = 0;
    // Two words a turn, counted and stored as one 64-bit word (the low word
    // first: the targets are little-endian): fewer instructions a sample, which
    // counts where memory is fast enough to make marking compute-bound.
    static_assert(std::endian::native == std::endian::little, "two words stored as one");
    for (; n - k >= 64; k += 64) {
        const uint64_t both = word(k) | uint64_t(word(k + 32)) << 32;
        std::memcpy(marks + k / 32, &both, sizeof both);
        kept += uint32_t(std::popcount(both));
    }
    if (n - k >= 32) {  // one whole word left
        marks[k / 32] = word(k);
        kept += uint32_t(std::popcount(marks[k / 32]));
        k += 32;
    }
    return kept + Tail(s + uint64_t(k) * S::bytes, n - k, thresh_sq, marks + k / 32);
}

}  // namespace
}  // namespace thresh_impl

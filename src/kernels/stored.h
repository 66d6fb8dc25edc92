// The marking loop the SIMD rows share for stored samples
// (stored_kernels::count_marked): whole words of marks from a row's step,
// which tests a few samples in registers by the integers of the rule's test
// (kernels.h), and the tail by the scalar twin. Included by the rows'
// translation units, internal linkage, so each row builds its own copy.
//
// A step type S supplies
//   static constexpr uint32_t per              samples a step tests (dividing 32)
//   static constexpr uint32_t bytes            stored bytes per sample
//   explicit S(float thresh_sq)
//   uint32_t operator()(const unsigned char *s) const
//       loads `per` samples at s; bit i says sample i is kept
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "kernels.h"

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

template <class S, uint32_t (*Tail)(const void *, uint32_t, float, uint32_t *)>
uint32_t count_marked_stored(const void *stored, uint32_t n, float thresh_sq, uint32_t *marks) {
    static_assert(32 % S::per == 0, "steps tile a word of marks");
    const auto *s = static_cast<const unsigned char *>(stored);
    const S step(thresh_sq);
    uint32_t kept = 0, k = 0;
    for (; n - k >= 32; k += 32) {
        uint32_t word = 0;
        for (uint32_t j = 0; j < 32; j += S::per) word |= step(s + uint64_t(k + j) * S::bytes) << j;
        marks[k / 32] = word;
        kept += uint32_t(std::popcount(word));
    }
    return kept + Tail(s + uint64_t(k) * S::bytes, n - k, thresh_sq, marks + k / 32);
}

}  // namespace
}  // namespace thresh_impl

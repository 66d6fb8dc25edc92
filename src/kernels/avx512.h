// What the AVX-512 row's two files (avx512.cpp, avx512_stored.cpp) share;
// internal linkage, built into each with the row's own flags.
#pragma once

#include <immintrin.h>

namespace thresh_impl {
namespace {

// 16 floats through two 256-bit loads, which stream a block out of L3 faster
// than 512-bit loads on the cores measured (docs/performance.md).
inline __m512 load16(const float *s) {
    return _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(s)), _mm256_loadu_ps(s + 8), 1);
}

}  // namespace
}  // namespace thresh_impl

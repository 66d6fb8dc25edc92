// Bulk copies of results into a caller's output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace thresh_impl {
namespace {  // each translation unit builds its own copy, for its own instruction set

// memcpy(to, from, bytes) for buffers that do not overlap. glibc copies 4 KiB
// to about 1 MiB with `rep movsb`, which on the AMD core measured runs 12-30
// times slower when the destination lies 1-63 bytes past the source modulo
// 4 KiB, as a malloc'd output 16 bytes into its page does past page-aligned
// staging (docs/performance.md); those copies take a plain vector loop. From
// 1 MiB on memcpy uses other loops, as fast at any distance, and is kept.
inline void copy_bytes(void *to, const void *from, size_t bytes) {
    if (bytes == 0) return;  // either pointer may then be null, which memcpy does not allow
#ifdef __SSE2__
    const uintptr_t apart = reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from);
    if ((apart - 1) % 4096 < 63 && bytes < (size_t(1) << 20)) {  // 1-63 past, modulo 4 KiB
        auto *d = static_cast<unsigned char *>(to);
        const auto *s = static_cast<const unsigned char *>(from);
        size_t at = 0;
        for (; bytes - at >= 64; at += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + at));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + at + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + at + 32));
            const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + at + 48));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + at), a);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + at + 16), b);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + at + 32), c);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + at + 48), e);
        }
        std::memcpy(d + at, s + at, bytes - at);  // under 64 bytes: no `rep movsb`
        return;
    }
#endif
    std::memcpy(to, from, bytes);
}

}  // namespace
}  // namespace thresh_impl

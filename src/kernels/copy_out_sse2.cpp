// The copy-out with SSE2's streaming stores. SSE2 is part of the x86-64
// baseline, so this file needs no flag of its own; on a target without it the
// file is empty and copy_out.cpp supplies copy_out_streaming.
#include "copy_out.h"

#ifdef __SSE2__
#include <emmintrin.h>

#include <cstring>

#include "copy_bytes.h"

namespace thresh_impl {
namespace {

// memcpy of `count` samples' values to out_values, with streaming stores
// past the first 16-byte boundary: two samples a store. Values not 8-byte
// aligned (a float array may start anywhere) take a plain copy.
void stream_values(const float *values, uint32_t count, float *out_values) {
    uint32_t m = 0;
    if (reinterpret_cast<uintptr_t>(out_values) % 8 != 0) m = count;
    else if (reinterpret_cast<uintptr_t>(out_values) % 16 != 0 && count > 0) m = 1;
    copy_bytes(out_values, values, 2 * sizeof(float) * m);
    for (; count - m >= 2; m += 2) _mm_stream_ps(out_values + 2 * m, _mm_loadu_ps(values + 2 * m));
    copy_bytes(out_values + 2 * m, values + 2 * m, 2 * sizeof(float) * (count - m));  // 0 or 1 sample
}

}  // namespace

void copy_out_streaming(const float *values, const uint32_t *local, uint32_t count, uint64_t number,
                        bool stream_values_too, float *out_values, uint64_t *out_indices) {
    if (stream_values_too)
        stream_values(values, count, out_values);
    else
        copy_bytes(out_values, values, 2 * sizeof(float) * count);
    // Plain stores up to a 16-byte boundary, then four numbers at a time:
    // zero-extended to 64 bits in two registers, the share's number added.
    uint32_t m = 0;
    for (; m < count && reinterpret_cast<uintptr_t>(out_indices + m) % 16 != 0; ++m)
        out_indices[m] = number + local[m];
    const __m128i base = _mm_set1_epi64x(int64_t(number)), zero = _mm_setzero_si128();
    for (; count - m >= 4; m += 4) {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i *>(local + m));
        auto *to = reinterpret_cast<__m128i *>(out_indices + m);
        _mm_stream_si128(to, _mm_add_epi64(_mm_unpacklo_epi32(four, zero), base));
        _mm_stream_si128(to + 1, _mm_add_epi64(_mm_unpackhi_epi32(four, zero), base));
    }
    for (; m < count; ++m) out_indices[m] = number + local[m];
    _mm_sfence();  // streaming stores are weakly ordered: finish them before the results are handed over
}

}  // namespace thresh_impl
#endif

// A thread's staged kept samples to their place in a caller's output: the
// values as they are, the 32-bit share-relative numbers widened to 64-bit
// sample numbers. copy_out is the plain twin (copy_out.cpp) that
// copy_out_streaming, with streaming stores (copy_out_sse2.cpp), is tested against.
#pragma once

#include <cstdint>

namespace thresh_impl {

// out[m] = number + local[m] for every m below count.
void widen(const uint32_t *local, uint32_t count, uint64_t number, uint64_t *out);

// Writes values[0 .. 2 count - 1] to out_values and number + local[m] to
// out_indices[m], for m below count, with plain stores; nothing else.
void copy_out(const float *values, const uint32_t *local, uint32_t count, uint64_t number, float *out_values,
              uint64_t *out_indices);

// copy_out's bytes, the numbers written with streaming stores (a plain store
// first reads every output line it writes), and the values too with
// `stream_values`; the stores are finished before it returns. copy_out itself
// on a target without them (anything but SSE2).
void copy_out_streaming(const float *values, const uint32_t *local, uint32_t count, uint64_t number,
                        bool stream_values, float *out_values, uint64_t *out_indices);

}  // namespace thresh_impl

// The plain copy-out: the scalar twin of copy_out_sse2.cpp, and the copy-out
// of every target without SSE2.
#include "copy_out.h"

#include "copy_bytes.h"

namespace thresh_impl {

void widen(const uint32_t *local, uint32_t count, uint64_t number, uint64_t *out) {
    for (uint32_t m = 0; m < count; ++m) out[m] = number + local[m];
}

void copy_out(const float *values, const uint32_t *local, uint32_t count, uint64_t number, float *out_values,
              uint64_t *out_indices) {
    copy_bytes(out_values, values, 2 * sizeof(float) * count);
    widen(local, count, number, out_indices);
}

#ifndef __SSE2__
// No streaming stores on this target.
void copy_out_streaming(const float *values, const uint32_t *local, uint32_t count, uint64_t number, bool,
                        float *out_values, uint64_t *out_indices) {
    copy_out(values, local, count, number, out_values, out_indices);
}
#endif

}  // namespace thresh_impl

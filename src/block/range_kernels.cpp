// Exported range and batch kernels: thin wrappers that map the public sample
// numbering onto the active kernel row.
#include "thresh/thresh.h"
#include "kernels/dispatch.h"

using thresh_impl::active_row;

extern "C" {

void count_thresh(const float *samples, uint32_t *counts, uint32_t slot, uint32_t lo,
                  uint32_t hi, float thresh_sq) {
    uint32_t kept = 0;
    if (lo < hi) kept = active_row().count(samples + 2 * static_cast<uint64_t>(lo), hi - lo, thresh_sq);
    counts[slot] = kept;  // the only write
}

void copy_above(const float *samples, float *out_values, uint32_t *out_indices,
                const uint32_t *offsets, uint32_t slot, uint32_t lo, uint32_t hi,
                float thresh_sq) {
    const uint32_t base = offsets[slot];  // read once, before anything else
    if (lo >= hi) return;
    active_row().compact(samples + 2 * static_cast<uint64_t>(lo), hi - lo, lo, thresh_sq,
                             out_values + 2 * static_cast<uint64_t>(base), out_indices + base);
}

void count_thresh_avx(const float *, uint32_t *, uint32_t, uint32_t, uint32_t, float) {}

void copy_batch(const float *batch, float *out_values, uint32_t *out_indices, uint32_t chunk,
                uint32_t *kept, uint32_t batch_len, float thresh_sq) {
    const uint32_t first = chunk * batch_len;  // wraps modulo 2^32 by design
    *kept = active_row().compact(batch, batch_len, first, thresh_sq, out_values, out_indices);
}

}  // extern "C"

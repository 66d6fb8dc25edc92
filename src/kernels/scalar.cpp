// Scalar kernels: the reference every SIMD row is tested against, and the tail
// handler the SIMD rows call for the last few samples of a range.
#include "kernels.h"

namespace thresh_impl {
namespace scalar {

uint32_t count(const float *samples, uint32_t n, float thresh_sq) {
    uint32_t kept = 0;
    for (uint32_t k = 0; k < n; ++k) {
        // Add the outcome instead of branching on it.
        kept += is_kept(samples[2 * static_cast<uint64_t>(k)],
                        samples[2 * static_cast<uint64_t>(k) + 1], thresh_sq);
    }
    return kept;
}

uint32_t compact(const float *samples, uint32_t n, uint32_t first, float thresh_sq,
                 float *out_values, uint32_t *out_indices) {
    uint32_t m = 0;
    for (uint32_t k = 0; k < n; ++k) {
        const float x = samples[2 * static_cast<uint64_t>(k)];
        const float y = samples[2 * static_cast<uint64_t>(k) + 1];
        if (is_kept(x, y, thresh_sq)) {
            out_values[2 * static_cast<uint64_t>(m)] = x;
            out_values[2 * static_cast<uint64_t>(m) + 1] = y;
            out_indices[m] = first + k;
            ++m;
        }
    }
    return m;
}

}  // namespace scalar

const kernel_row scalar_row = {"scalar", scalar::count, scalar::compact};

}  // namespace thresh_impl

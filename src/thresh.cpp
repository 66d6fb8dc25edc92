// Whole-block drivers: the fixed chunk plan, the parallel chunk loops and the
// short sequential steps between them.
//
// Every chunk loop is an OpenMP loop over chunks 0..7 with schedule(static, 1)
// and the runtime's default team size: thread k runs chunks k, k+T, ... and each
// chunk writes only its own slot, buffers or output range, so the join at the
// end of a loop is the only synchronisation needed.
#include <cstdlib>
#include <cstring>

#include "kernels/dispatch.h"
#include "thresh/thresh.h"

namespace {

constexpr uint32_t chunk_count = THRESH_CHUNK_COUNT;
constexpr uint32_t chunk_len = THRESH_CHUNK_LEN;

// The two-pass method on an already squared threshold.
uint32_t two_pass(const float *samples, float *out_values, uint32_t *out_indices,
                  float thresh_sq) {
    const thresh_impl::kernel_set &kernels = thresh_impl::active_kernels();
    uint32_t lo[chunk_count], hi[chunk_count], counts[chunk_count];
    for (uint32_t c = 0; c < chunk_count; ++c) {
        lo[c] = c * chunk_len;
        hi[c] = (c + 1) * chunk_len;
    }

#pragma omp parallel for schedule(static, 1)
    for (int c = 0; c < int(chunk_count); ++c)
        counts[c] = kernels.count(samples + 2 * static_cast<uint64_t>(lo[c]), hi[c] - lo[c], thresh_sq);

    uint32_t kept[chunk_count];
    std::memcpy(kept, counts, sizeof kept);
    const uint32_t total = excl_prefix_sum(counts, chunk_count);

#pragma omp parallel for schedule(static, 1)
    for (int c = 0; c < int(chunk_count); ++c) {
        // A chunk that kept nothing would write nothing: skip its second read.
        if (kept[c] == 0) continue;
        kernels.compact(samples + 2 * static_cast<uint64_t>(lo[c]), hi[c] - lo[c], lo[c], thresh_sq,
                        out_values + 2 * static_cast<uint64_t>(counts[c]), out_indices + counts[c]);
    }
    return total;
}

}  // namespace

extern "C" {

uint32_t thresh(const float *samples, float *out_values, uint32_t *out_indices, float threshold) {
    const float thresh_sq = threshold * threshold;  // squared once, in single precision
    return two_pass(samples, out_values, out_indices, thresh_sq);
}

}  // extern "C"

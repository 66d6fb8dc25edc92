// Whole-block drivers: the fixed chunk plan, the parallel chunk loops and the
// short sequential steps between them.
//
// Every chunk loop is an OpenMP loop over chunks 0..7 with schedule(static, 1)
// and the runtime's default team size: thread k runs chunks k, k+T, ... and each
// chunk writes only its own count, buffers or output range, so the join at the
// end of a loop is the only synchronisation needed.
#include <cstdlib>
#include <cstring>

#include "kernels/copy_bytes.h"
#include "kernels/dispatch.h"
#include "threads/team.h"
#include "thresh/thresh.h"

namespace {

constexpr uint32_t chunk_count = THRESH_CHUNK_COUNT;
constexpr uint32_t chunk_len = THRESH_CHUNK_LEN;

// The two-pass method on an already squared threshold. The counting loop also
// marks which samples are kept (one bit each, 128 KiB on the calling thread's
// stack), and the writing loop keeps the marked ones without testing again: each
// sample is tested once, and the second loop cannot disagree with the counts.
uint32_t two_pass(const float *samples, float *out_values, uint32_t *out_indices,
                  float thresh_sq) {
    const thresh_impl::kernel_row &row = thresh_impl::active_row();
    uint32_t lo[chunk_count], hi[chunk_count], counts[chunk_count];
    for (uint32_t c = 0; c < chunk_count; ++c) {
        lo[c] = c * chunk_len;
        hi[c] = (c + 1) * chunk_len;
    }
    static_assert(chunk_len % 32 == 0, "each chunk's marks start a word");
    alignas(64) uint32_t marks[chunk_count * chunk_len / 32];
    const bool team = thresh_impl::teams_allowed();

#pragma omp parallel for schedule(static, 1) if (team)
    for (int c = 0; c < int(chunk_count); ++c)
        counts[c] = row.count_marked(samples + 2 * static_cast<uint64_t>(lo[c]), hi[c] - lo[c], thresh_sq,
                                     marks + lo[c] / 32);

    uint32_t kept[chunk_count];
    std::memcpy(kept, counts, sizeof kept);
    const uint32_t total = excl_prefix_sum(counts, chunk_count);
    if (total == 0) return 0;  // nothing to write: no second parallel loop at all

#pragma omp parallel for schedule(static, 1) if (team)
    for (int c = 0; c < int(chunk_count); ++c) {
        // A chunk that kept nothing would write nothing: skip its second read.
        if (kept[c] == 0) continue;
        // The chunk's own range of the output is kept[c] long.
        row.compact_marked(samples + 2 * static_cast<uint64_t>(lo[c]), hi[c] - lo[c], lo[c], marks + lo[c] / 32,
                           out_values + 2 * static_cast<uint64_t>(counts[c]), out_indices + counts[c], kept[c]);
    }
    return total;
}

// The staging loop of the staged method on an already squared threshold. With
// `own_buffers` the buffers are the library's (chunk_len entries each), and the
// row may store whole vectors anywhere in them; a caller's buffers get nothing
// past the kept count.
void stage(const float *samples, float *const *stage_values, uint32_t *const *stage_indices,
           uint32_t *stage_counts, float thresh_sq, bool own_buffers) {
    const thresh_impl::kernel_row &row = thresh_impl::active_row();
#pragma omp parallel for schedule(static, 1) if (thresh_impl::teams_allowed())
    for (int c = 0; c < int(chunk_count); ++c) {
        const float *s = samples + 2 * static_cast<uint64_t>(c) * chunk_len;
        stage_counts[c] = own_buffers ? thresh_impl::compact_within(row, s, chunk_len, uint32_t(c) * chunk_len,
                                                                    thresh_sq, stage_values[c], stage_indices[c],
                                                                    chunk_len)
                                      : row.compact(s, chunk_len, uint32_t(c) * chunk_len, thresh_sq,
                                                    stage_values[c], stage_indices[c]);
    }
}

}  // namespace

extern "C" {

uint32_t thresh(const float *samples, float *out_values, uint32_t *out_indices, float threshold) {
    const float thresh_sq = threshold * threshold;  // squared once, in single precision
    return two_pass(samples, out_values, out_indices, thresh_sq);
}

void thresh_many(const float *samples, float *const *stage_values, uint32_t *const *stage_indices,
                 uint32_t *stage_counts, float threshold) {
    const float thresh_sq = threshold * threshold;  // squared once, in single precision
    stage(samples, stage_values, stage_indices, stage_counts, thresh_sq, false);
}

uint32_t thresh2(const float *samples, float *out_values, uint32_t *out_indices, float threshold) {
    const float thresh_sq = threshold * threshold;  // what thresh_many would square it to
    // The sixteen staging buffers in one heap block: once freed, glibc keeps a
    // block this large in the heap for the next call, where it gives the same
    // bytes in sixteen smaller blocks back to the kernel, to be faulted in again.
    constexpr size_t value_bytes = 2 * sizeof(float) * chunk_len, index_bytes = sizeof(uint32_t) * chunk_len;
    char *const staging = static_cast<char *>(std::malloc(chunk_count * (value_bytes + index_bytes)));
    if (!staging) {
        // The result is a count alone, so a failed allocation cannot be reported:
        // give the same answer by the method that needs no heap.
        return two_pass(samples, out_values, out_indices, thresh_sq);
    }
    float *stage_values[chunk_count];
    uint32_t *stage_indices[chunk_count];
    for (uint32_t c = 0; c < chunk_count; ++c) {
        stage_values[c] = reinterpret_cast<float *>(staging + c * value_bytes);
        stage_indices[c] = reinterpret_cast<uint32_t *>(staging + chunk_count * value_bytes + c * index_bytes);
    }

    uint32_t stage_counts[chunk_count], offsets[chunk_count];
    stage(samples, stage_values, stage_indices, stage_counts, thresh_sq, true);
    const uint32_t total = rw_excl_prefix_sum(stage_counts, offsets, chunk_count);

#pragma omp parallel for schedule(static, 1) if (thresh_impl::teams_allowed())
    for (int c = 0; c < int(chunk_count); ++c) {
        thresh_impl::copy_bytes(out_values + 2 * static_cast<uint64_t>(offsets[c]), stage_values[c],
                                stage_counts[c] * 2 * sizeof(float));
        thresh_impl::copy_bytes(out_indices + offsets[c], stage_indices[c], stage_counts[c] * sizeof(uint32_t));
    }
    std::free(staging);
    return total;
}

}  // extern "C"

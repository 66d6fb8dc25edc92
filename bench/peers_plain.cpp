// The same algorithm as a straightforward implementation would write it: plain
// loops, built at -O2 for the x86-64 baseline (see CMakeLists.txt).
#include <omp.h>

#include <algorithm>
#include <complex>

#include "peers.h"
#include "thresh/thresh.h"

namespace peers {

// Counts each chunk's kept samples in parallel, turns the counts into output positions, then tests
// every sample again and writes the kept ones in ascending index order.
uint32_t plain_two_pass(const float *samples, float *out_values, uint32_t *out_indices, float threshold) {
    const float t2 = threshold * threshold;
    uint32_t counts[THRESH_CHUNK_COUNT], offsets[THRESH_CHUNK_COUNT];
#pragma omp parallel for schedule(static, 1)
    for (int c = 0; c < int(THRESH_CHUNK_COUNT); ++c) {
        uint32_t n = 0;
        for (uint32_t j = c * THRESH_CHUNK_LEN; j < (c + 1) * THRESH_CHUNK_LEN; ++j) {
            const float x = samples[2 * j], y = samples[2 * j + 1];
            // Comparing squares avoids a square root; a sample exactly at the threshold, or with a
            // NaN part, is dropped. The second pass must repeat this test exactly, or chunks would
            // overlap or leave gaps.
            if (x * x + y * y > t2) ++n;
        }
        counts[c] = n;
    }
    uint32_t total = 0;
    for (uint32_t c = 0; c < THRESH_CHUNK_COUNT; ++c) {
        // Counts that begin 3, 0, 2 give offsets 0, 3, 3: an empty chunk takes no room.
        offsets[c] = total;
        total += counts[c];
    }
#pragma omp parallel for schedule(static, 1)
    for (int c = 0; c < int(THRESH_CHUNK_COUNT); ++c) {
        // Each chunk fills only its own range from here, so the threads need no locking.
        uint32_t m = offsets[c];
        for (uint32_t j = c * THRESH_CHUNK_LEN; j < (c + 1) * THRESH_CHUNK_LEN; ++j) {
            const float x = samples[2 * j], y = samples[2 * j + 1];
            if (x * x + y * y > t2) {
                out_values[2 * m] = x;
                out_values[2 * m + 1] = y;
                out_indices[m++] = j;
            }
        }
    }
    return total;
}

size_t copy_if_values(const float *samples, float *out_values, float threshold) {
    const float t2 = threshold * threshold;
    const auto *z = reinterpret_cast<const std::complex<float> *>(samples);
    auto *out = reinterpret_cast<std::complex<float> *>(out_values);
    // The pointer difference is in complex elements, so it counts samples, not floats.
    return size_t(std::copy_if(z, z + THRESH_BLOCK_LEN, out,
                               [t2](std::complex<float> v) {
                                   const float xx = v.real() * v.real(), yy = v.imag() * v.imag();
                                   return xx + yy > t2;
                               }) -
                  out);
}

}  // namespace peers

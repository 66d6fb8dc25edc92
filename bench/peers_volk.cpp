// A C or GNU Radio user's own version with VOLK: volk_32fc_magnitude_squared_32f
// per chunk into a scratch buffer, then plain counting and compaction loops over
// it, on the drivers' eight-chunk plan. Built at -O2 for the x86-64 baseline,
// as such a user would build it; VOLK picks its own kernel at run time.
#include <volk/volk.h>

#include <cstring>
#include <memory>

#include "peers.h"
#include "thresh/thresh.h"

namespace peers {

namespace {

// Each chunk's place in the output from the chunks' counts; returns the total.
uint32_t place(const uint32_t *counts, uint32_t *offsets) {
    uint32_t total = 0;
    for (uint32_t c = 0; c < THRESH_CHUNK_COUNT; ++c) {
        offsets[c] = total;
        total += counts[c];
    }
    return total;
}

}  // namespace

uint32_t volk_two_pass(const float *samples, float *out_values, uint32_t *out_indices, float threshold) {
    // The block's magnitudes squared, kept between calls as a host would keep it.
    static const std::unique_ptr<float[]> scratch(new float[THRESH_BLOCK_LEN]);
    const float t2 = threshold * threshold;
    uint32_t counts[THRESH_CHUNK_COUNT], offsets[THRESH_CHUNK_COUNT];
#pragma omp parallel for schedule(static, 1)
    for (int c = 0; c < int(THRESH_CHUNK_COUNT); ++c) {
        const uint32_t lo = uint32_t(c) * THRESH_CHUNK_LEN;
        float *mag = scratch.get() + lo;
        volk_32fc_magnitude_squared_32f(mag, reinterpret_cast<const lv_32fc_t *>(samples) + lo, THRESH_CHUNK_LEN);
        uint32_t n = 0;
        for (uint32_t j = 0; j < THRESH_CHUNK_LEN; ++j) n += mag[j] > t2;
        counts[c] = n;
    }
    const uint32_t total = place(counts, offsets);
#pragma omp parallel for schedule(static, 1)
    for (int c = 0; c < int(THRESH_CHUNK_COUNT); ++c) {
        const uint32_t lo = uint32_t(c) * THRESH_CHUNK_LEN;
        const float *mag = scratch.get();
        uint32_t m = offsets[c];
        for (uint32_t j = lo; j < lo + THRESH_CHUNK_LEN; ++j) {
            if (mag[j] > t2) {
                out_values[2 * m] = samples[2 * j];
                out_values[2 * m + 1] = samples[2 * j + 1];
                out_indices[m++] = j;
            }
        }
    }
    return total;
}

uint32_t volk_staged(const float *samples, float *out_values, uint32_t *out_indices, float threshold) {
    // Each chunk's kept samples, staged as the staged method stages them, kept between calls.
    static const std::unique_ptr<float[]> stage_values(new float[2 * THRESH_BLOCK_LEN]);
    static const std::unique_ptr<uint32_t[]> stage_indices(new uint32_t[THRESH_BLOCK_LEN]);
    constexpr uint32_t piece = 4096;  // magnitudes of a piece stay in the L1 cache
    const float t2 = threshold * threshold;
    uint32_t counts[THRESH_CHUNK_COUNT], offsets[THRESH_CHUNK_COUNT];
#pragma omp parallel for schedule(static, 1)
    for (int c = 0; c < int(THRESH_CHUNK_COUNT); ++c) {
        const uint32_t lo = uint32_t(c) * THRESH_CHUNK_LEN;
        float *sv = stage_values.get() + 2 * uint64_t(lo);
        uint32_t *si = stage_indices.get() + lo;
        alignas(64) float mag[piece];
        uint32_t m = 0;
        for (uint32_t p = lo; p < lo + THRESH_CHUNK_LEN; p += piece) {
            volk_32fc_magnitude_squared_32f(mag, reinterpret_cast<const lv_32fc_t *>(samples) + p, piece);
            for (uint32_t j = 0; j < piece; ++j) {
                if (mag[j] > t2) {
                    sv[2 * m] = samples[2 * (p + j)];
                    sv[2 * m + 1] = samples[2 * (p + j) + 1];
                    si[m++] = p + j;
                }
            }
        }
        counts[c] = m;
    }
    const uint32_t total = place(counts, offsets);
#pragma omp parallel for schedule(static, 1)
    for (int c = 0; c < int(THRESH_CHUNK_COUNT); ++c) {
        const uint64_t lo = uint64_t(c) * THRESH_CHUNK_LEN;
        std::memcpy(out_values + 2 * uint64_t(offsets[c]), stage_values.get() + 2 * lo, counts[c] * 2 * sizeof(float));
        std::memcpy(out_indices + offsets[c], stage_indices.get() + lo, counts[c] * sizeof(uint32_t));
    }
    return total;
}

const char *volk_machine() { return volk_get_machine(); }

}  // namespace peers

/* A host program in miniature: make one block of complex noise with a few strong
 * tones in it, run the two-pass detector and print what it found. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "thresh/thresh.h"

/* xorshift64*: a fixed, portable noise source so every run prints the same thing. */
static uint64_t rng_state = 0x9e3779b97f4a7c15ull;
static float uniform(void) {
    rng_state ^= rng_state >> 12;
    rng_state ^= rng_state << 25;
    rng_state ^= rng_state >> 27;
    return (float)((rng_state * 0x2545f4914f6cdd1dull) >> 40) / 16777216.0f;
}

int main(void) {
    const size_t n = THRESH_BLOCK_LEN;
    float *samples = malloc(2 * n * sizeof *samples);
    float *values = malloc(2 * n * sizeof *values);
    uint32_t *indices = malloc(n * sizeof *indices);
    if (!samples || !values || !indices) {
        fputs("demo: out of memory\n", stderr);
        return 1;
    }

    /* Noise with magnitude below 0.1, plus three bursts of a tone at amplitude 1. */
    for (size_t j = 0; j < 2 * n; ++j) samples[j] = 0.07f * (uniform() - 0.5f);
    const uint32_t burst_start[3] = {1000, 262100, 900000}, burst_len[3] = {16, 64, 5};
    for (int b = 0; b < 3; ++b)
        for (uint32_t k = 0; k < burst_len[b]; ++k) {
            const float phase = 0.3f * (float)k;
            samples[2 * (burst_start[b] + k)] = cosf(phase);
            samples[2 * (burst_start[b] + k) + 1] = sinf(phase);
        }

    const float threshold = 0.5f;
    const uint32_t kept = thresh(samples, values, indices, threshold);
    printf("block of %u samples, threshold %.2f: %u kept\n", THRESH_BLOCK_LEN, threshold, kept);

    /* Print runs of consecutive sample numbers rather than every sample. */
    for (uint32_t i = 0; i < kept;) {
        uint32_t j = i + 1;
        while (j < kept && indices[j] == indices[j - 1] + 1) ++j;
        printf("  samples %7u..%7u (%2u): first (%+.4f, %+.4f)\n", indices[i], indices[j - 1], j - i,
               values[2 * i], values[2 * i + 1]);
        i = j;
    }
    free(samples);
    free(values);
    free(indices);
    return 0;
}

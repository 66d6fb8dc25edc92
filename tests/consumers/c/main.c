/* A C program built against an installed thresh with
 *     cc main.c $(pkg-config --cflags --libs thresh)
 * Finds three bursts in a quiet block with both drivers and checks the result. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <thresh/thresh.h>

int main(void) {
    static const uint32_t burst[] = {0u, 524287u, THRESH_BLOCK_LEN - 1u};
    const size_t n = THRESH_BLOCK_LEN;
    float *samples = calloc(2 * n, sizeof(float));
    float *values = malloc(2 * n * sizeof(float));
    uint32_t *indices = malloc(n * sizeof(uint32_t));
    if (!samples || !values || !indices) return 2;
    for (size_t j = 0; j < n; ++j) samples[2 * j] = 0.25f;
    for (size_t b = 0; b < 3; ++b) samples[2 * burst[b] + 1] = -3.0f - (float)b;

    int bad = 0;
    uint32_t (*const drivers[])(const float *, float *, uint32_t *, float) = {thresh, thresh2};
    for (size_t d = 0; d < 2; ++d) {
        memset(indices, 0xff, n * sizeof(uint32_t));
        const uint32_t kept = drivers[d](samples, values, indices, 1.0f);
        bad |= kept != 3;
        for (uint32_t i = 0; i < kept && i < 3; ++i)
            bad |= indices[i] != burst[i] || values[2 * i] != 0.25f || values[2 * i + 1] != -3.0f - (float)i;
        bad |= indices[3] != UINT32_MAX;
    }
    printf("c consumer: thresh %s on %s: %s\n", thresh_version(), thresh_isa(), bad ? "FAILED" : "ok");
    free(samples);
    free(values);
    free(indices);
    return bad;
}

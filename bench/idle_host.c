/* A C host of the stream API, for bench/idle_cpu.py: a tracker and a scanner
 * fed noise in pieces, either paced (a live source) or back to back.
 *
 * Usage: idle_host paced RATE PIECE SECONDS  -> CPU seconds per second of stream
 *        idle_host speed N CALLS              -> median ms of thresh_scan over N samples
 * The team is the runtime's default (OMP_NUM_THREADS), so any build of the library runs it. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include "thresh/thresh.h"

/* Seconds of a monotonic clock. */
static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

/* CPU seconds (user + system) this process has used. */
static double cpu(void) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)u.ru_utime.tv_sec + 1e-6 * (double)u.ru_utime.tv_usec + (double)u.ru_stime.tv_sec +
           1e-6 * (double)u.ru_stime.tv_usec;
}

/* n samples of uniform noise in (-0.95, 0.95) a component; about 0.1% pass 1.3. */
static float *noise(uint64_t n) {
    float *s = malloc(8 * n);
    uint64_t x = 88172645463325252u;
    for (uint64_t i = 0; i < 2 * n; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        s[i] = ((float)(x >> 40) / 16777216.0f - 0.5f) * 1.9f;
    }
    return s;
}

static int by_value(const void *a, const void *b) {
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv) {
    if (argc != 5 && !(argc == 4 && strcmp(argv[1], "speed") == 0)) {
        fprintf(stderr, "usage: idle_host paced RATE PIECE SECONDS | idle_host speed N CALLS\n");
        return 2;
    }
    thresh_scanner *scanner = thresh_scanner_new();
    if (strcmp(argv[1], "speed") == 0) {
        const uint64_t n = strtoull(argv[2], NULL, 10);
        const int calls = atoi(argv[3]);
        float *s = noise(n), *values = malloc(8 * n);
        uint64_t *indices = malloc(8 * n);
        double *ms = malloc(sizeof(double) * (size_t)calls);
        for (int c = 0; c < calls; ++c) {
            const double t0 = now();
            thresh_scan(scanner, s, n, 0, 1.3f, values, indices);
            ms[c] = 1e3 * (now() - t0);
        }
        qsort(ms, (size_t)calls, sizeof(double), by_value);
        printf("%.4f\n", ms[calls / 2]);
        return 0;
    }
    const double rate = atof(argv[2]), seconds = atof(argv[4]);
    const uint64_t piece = strtoull(argv[3], NULL, 10);
    float *s = noise(piece);
    thresh_tracker *tracker = thresh_tracker_new(0, 0);
    thresh_run runs[4096];
    const double start = now(), cpu0 = cpu();
    for (uint64_t k = 1;; ++k) {
        thresh_fed fed;
        uint64_t left = piece;
        const float *at = s;
        while (thresh_tracker_scan(tracker, scanner, at, left, 1.3f, runs, 4096, &fed) == THRESH_TRACKER_FULL) {
            at += 2 * fed.samples;
            left -= fed.samples;
        }
        /* The next piece arrives when the source has made it. */
        const double due = start + (double)(k * piece) / rate;
        if (due - start >= seconds) break;
        for (double wait; (wait = due - now()) > 0;) {
            struct timespec t = {(time_t)wait, (long)((wait - (double)(time_t)wait) * 1e9)};
            nanosleep(&t, NULL);
        }
    }
    printf("%.4f\n", (cpu() - cpu0) / (now() - start));
    thresh_tracker_free(tracker);
    thresh_scanner_free(scanner);
    return 0;
}

// The balanced read-only pass (peers.h) with a C entry point, for programs that load it at run
// time (ctypes): bench/team_sweep.py times it on a numpy array's own bytes beside the module.
#include <cstdint>

#include "peers.h"

// Reads n samples (2n floats) at `samples` once on `threads` threads (below 1: one), in pieces
// handed out as threads come free; returns a value that depends on every byte read.
extern "C" __attribute__((visibility("default"))) uint64_t bench_read_pass(const float *samples, uint64_t n,
                                                                           int threads) {
    return peers::read_pass_balanced(samples, n, threads < 1 ? 1 : threads);
}

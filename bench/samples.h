// Samples for the benchmarks that scan a stream in memory.
#pragma once

#include <cstdint>

namespace bench {

// Writes n samples (2n floats) of which each is kept at threshold 1 independently with
// probability f: one random 2^20-sample pattern (seed 42), repeated, the last copy cut at n.
void fill_kept(float *samples, uint64_t n, double f);

}  // namespace bench

// What the library is measured against, in the same process and run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace peers {

// The memory limit: a parallel read-only pass over the block with the same
// eight-chunk OpenMP plan as the drivers. Returns a value that depends on every byte.
uint64_t read_pass(const float *samples);

// The memory limit for a stream: a parallel read-only pass over n samples with
// the runtime's default team, each thread taking one contiguous share.
uint64_t read_pass_stream(const float *samples, uint64_t n);
// The same on a team of `threads` threads (at least 1), whatever the runtime's default.
uint64_t read_pass_team(const float *samples, uint64_t n, int threads);
// The same read handed out in 1 MiB pieces to whichever of the `threads` threads is free, as the
// scanner hands out its pieces: a thread the system slows down (other load) holds the rest back
// by one piece, not by its whole share.
uint64_t read_pass_balanced(const float *samples, uint64_t n, int threads);

// Writing a scan's output once: kept pairs and 64-bit numbers filled in
// parallel, the fastest way this machine writes (glibc's memset).
void write_output(float *values, uint64_t *indices, uint64_t kept);

// Copying the kept output's bytes (kept pairs and numbers) with the same plan.
void copy_output(const float *values_in, const uint32_t *indices_in, float *values_out,
                 uint32_t *indices_out, uint32_t kept);

// The two-pass algorithm written plainly, built at -O2 for the x86-64 baseline.
uint32_t plain_two_pass(const float *samples, float *out_values, uint32_t *out_indices, float threshold);

// A C user's own version with VOLK (peers_volk.cpp): the magnitudes squared of
// each chunk by volk_32fc_magnitude_squared_32f into a scratch buffer, counted,
// then a plain compaction loop over them, on the same plan. Only in builds that
// found VOLK (THRESH_BENCH_VOLK).
uint32_t volk_two_pass(const float *samples, float *out_values, uint32_t *out_indices, float threshold);
// The same kernel on the staged plan: each chunk magnitudes a piece at a time into
// a buffer in the L1 cache and keeps its samples in staging, then one merge copy.
uint32_t volk_staged(const float *samples, float *out_values, uint32_t *out_indices, float threshold);
// The name of the machine (kernel family) VOLK chose at run time.
const char *volk_machine();

// One thread, std::copy_if of the kept samples (values only).
size_t copy_if_values(const float *samples, float *out_values, float threshold);

}  // namespace peers

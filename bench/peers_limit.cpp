// The read-only pass: as fast as this machine reads. It uses 256-bit loads, as
// the AVX-512 row does, since they stream from L3 faster than 512-bit ones.
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <cstring>

#include "peers.h"
#include "thresh/thresh.h"

namespace peers {
namespace {

uint64_t or_chunk_256(const float *p, size_t n_floats) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (size_t i = 0; i < n_floats; i += 32) {
        a0 = _mm256_or_ps(a0, _mm256_loadu_ps(p + i));
        a1 = _mm256_or_ps(a1, _mm256_loadu_ps(p + i + 8));
        a2 = _mm256_or_ps(a2, _mm256_loadu_ps(p + i + 16));
        a3 = _mm256_or_ps(a3, _mm256_loadu_ps(p + i + 24));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_ps(reinterpret_cast<float *>(lanes), _mm256_or_ps(_mm256_or_ps(a0, a1), _mm256_or_ps(a2, a3)));
    return lanes[0] | lanes[1] | lanes[2] | lanes[3];
}

}  // namespace

uint64_t read_pass(const float *samples) {
    uint64_t acc[THRESH_CHUNK_COUNT];
#pragma omp parallel for schedule(static, 1)
    for (int c = 0; c < int(THRESH_CHUNK_COUNT); ++c) {
        const float *p = samples + 2 * size_t(c) * THRESH_CHUNK_LEN;
        acc[c] = or_chunk_256(p, 2 * size_t(THRESH_CHUNK_LEN));
    }
    uint64_t r = 0;
    for (uint64_t a : acc) r |= a;
    return r;
}

uint64_t read_pass_stream(const float *samples, uint64_t n) { return read_pass_team(samples, n, omp_get_max_threads()); }

uint64_t read_pass_team(const float *samples, uint64_t n, int threads) {
    uint64_t r = 0;
#pragma omp parallel num_threads(threads) reduction(| : r)
    {
        const uint64_t team = uint64_t(omp_get_num_threads()), t = uint64_t(omp_get_thread_num());
        // Shares in whole 32-float steps; the few samples past the last step are not read.
        const uint64_t steps = 2 * n / 32, lo = steps * t / team, hi = steps * (t + 1) / team;
        r |= or_chunk_256(samples + 32 * lo, 32 * (hi - lo));
    }
    return r;
}

uint64_t read_pass_balanced(const float *samples, uint64_t n, int threads) {
    // 1 MiB pieces: the fastest of 256 KiB, 1 MiB and 4 MiB on the Zen 5 VM with 15 threads.
    constexpr uint64_t piece = uint64_t(1) << 18;
    const uint64_t floats = 2 * n / 32 * 32;  // whole 32-float steps, as read_pass_team
    const int64_t pieces = int64_t((floats + piece - 1) / piece);
    uint64_t r = 0;
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1) reduction(| : r)
    for (int64_t k = 0; k < pieces; ++k) {
        const uint64_t lo = uint64_t(k) * piece;
        r |= or_chunk_256(samples + lo, std::min(piece, floats - lo));
    }
    return r;
}

void write_output(float *values, uint64_t *indices, uint64_t kept) {
#pragma omp parallel
    {
        const uint64_t team = uint64_t(omp_get_num_threads()), t = uint64_t(omp_get_thread_num());
        const uint64_t lo = kept * t / team, hi = kept * (t + 1) / team;
        std::memset(values + 2 * lo, 0, (hi - lo) * 2 * sizeof(float));
        std::memset(indices + lo, 0, (hi - lo) * sizeof(uint64_t));
    }
}

void copy_output(const float *values_in, const uint32_t *indices_in, float *values_out, uint32_t *indices_out,
                 uint32_t kept) {
    // Split the kept entries into eight equal parts, as the merge splits chunks.
    const size_t piece = (size_t(kept) + THRESH_CHUNK_COUNT - 1) / THRESH_CHUNK_COUNT;
#pragma omp parallel for schedule(static, 1)
    for (int c = 0; c < int(THRESH_CHUNK_COUNT); ++c) {
        const size_t lo = std::min(size_t(kept), c * piece), hi = std::min(size_t(kept), lo + piece);
        std::memcpy(values_out + 2 * lo, values_in + 2 * lo, (hi - lo) * 2 * sizeof(float));
        std::memcpy(indices_out + lo, indices_in + lo, (hi - lo) * sizeof(uint32_t));
    }
}

}  // namespace peers

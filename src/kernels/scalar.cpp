// Scalar kernels for cf32: the reference every SIMD row is tested against, and
// the tail handler the SIMD rows call for the last few samples of a range. The
// stored formats' are in scalar_stored.cpp.
#include <bit>

#include "kernels.h"

namespace thresh_impl {
namespace scalar {
uint32_t count(const float *samples, uint32_t n, float thresh_sq) {
    uint32_t kept = 0;
    for (uint32_t k = 0; k < n; ++k) {
        // Add the outcome instead of branching on it.
        kept += is_kept(samples[2 * static_cast<uint64_t>(k)],
                        samples[2 * static_cast<uint64_t>(k) + 1], thresh_sq);
    }
    return kept;
}

uint32_t compact(const float *samples, uint32_t n, uint32_t first, float thresh_sq,
                 float *out_values, uint32_t *out_indices) {
    uint32_t m = 0;
    for (uint32_t k = 0; k < n; ++k) {
        const float x = samples[2 * static_cast<uint64_t>(k)];
        const float y = samples[2 * static_cast<uint64_t>(k) + 1];
        if (is_kept(x, y, thresh_sq)) {
            out_values[2 * static_cast<uint64_t>(m)] = x;
            out_values[2 * static_cast<uint64_t>(m) + 1] = y;
            out_indices[m] = first + k;
            ++m;
        }
    }
    return m;
}

uint32_t count_marked(const float *samples, uint32_t from, uint32_t n, float thresh_sq, uint32_t *marks) {
    uint32_t kept = 0, k = from;
    // Whole words: written so the compiler vectorizes it (a bit from a table,
    // masked by the test, OR-ed in), like count's loop. A word is first only
    // counted, as count does; it is marked (from the L1 cache) only if it keeps
    // any, and then the count is the marks' own, so the two cannot disagree.
    for (; k % 32 == 0 && n - k >= 32; k += 32) {
        const float *s = samples + 2 * static_cast<uint64_t>(k);
        uint32_t any = 0;
        for (int i = 0; i < 32; ++i) any += is_kept(s[2 * i], s[2 * i + 1], thresh_sq);
        uint32_t word = 0;
        if (any) {
            for (int i = 0; i < 32; ++i) {
                const uint32_t b = is_kept(s[2 * i], s[2 * i + 1], thresh_sq);
                word |= kBit.of[i] & -b;
                kept += b;  // a popcount of the word (no instruction for it here) was no faster overall
            }
        }
        marks[k / 32] = word;
    }
    uint32_t word = k % 32 ? marks[k / 32] : 0;
    for (; k < n; ++k) {
        const bool b = is_kept(samples[2 * static_cast<uint64_t>(k)], samples[2 * static_cast<uint64_t>(k) + 1],
                               thresh_sq);
        kept += b;
        word |= uint32_t(b) << (k % 32);
        if (k % 32 == 31 || k + 1 == n) {
            marks[k / 32] = word;
            word = 0;
        }
    }
    return kept;
}

uint32_t compact_marked(const float *samples, uint32_t from, uint32_t n, uint32_t first, const uint32_t *marks,
                        float *out_values, uint32_t *out_indices, uint32_t room) {
    uint32_t m = 0;
    for (uint64_t w = from / 32; 32 * w < n; ++w) {
        // Set bits only, lowest first: an empty word costs one test.
        for (uint32_t bits = marks[w] & (~0u << (w == from / 32 ? from % 32 : 0)); bits; bits &= bits - 1) {
            const uint64_t k = 32 * w + uint32_t(std::countr_zero(bits));
            if (k >= n || m == room) return m;
            out_values[2 * static_cast<uint64_t>(m)] = samples[2 * k];
            out_values[2 * static_cast<uint64_t>(m) + 1] = samples[2 * k + 1];
            out_indices[m] = first + uint32_t(k);
            ++m;
        }
    }
    return m;
}

}  // namespace scalar

namespace {

uint32_t count_marked(const float *samples, uint32_t n, float thresh_sq, uint32_t *marks) {
    return scalar::count_marked(samples, 0, n, thresh_sq, marks);
}

uint32_t compact_marked(const float *samples, uint32_t n, uint32_t first, const uint32_t *marks, float *out_values,
                        uint32_t *out_indices, uint32_t room) {
    return scalar::compact_marked(samples, 0, n, first, marks, out_values, out_indices, room);
}

}  // namespace

const kernel_row scalar_row = {
    .name = "scalar",
    .count = scalar::count,
    .compact = scalar::compact,
    .compact_room = nullptr,
    .count_marked = count_marked,
    .compact_marked = compact_marked,
    .cu8 = &scalar_cu8,
    .ci8 = &scalar_ci8,
    .ci16 = &scalar_ci16,
    .measure = scalar_measure,
};

}  // namespace thresh_impl

// The samples a scan reads: cf32 in place, or a stored format a tile at a
// time through the row's kernels for it.
//
// Samples stored as integers are taken a tile at a time: the row tests them in
// registers and marks the kept ones; where a quarter or more are kept, it
// converts only the 32-sample words that keep any into a buffer of the
// thread's own, in the L1 cache, and packs those with the compaction loop cf32
// uses; where fewer are, the row's packing from the marks takes the kept
// samples alone. Each stored byte is read once from memory.
#pragma once

#include <cstdint>

#include "kernels/kernels.h"
#include "thresh/thresh.h"

namespace thresh_impl {

// Samples of a stored format taken at a time: their marks and the converted
// words fit the L1 cache.
constexpr uint32_t tile_len = 2048;
// Samples per kernel call, whose counts are 32-bit.
constexpr uint64_t kernel_len = uint64_t(1) << 20;

// A thread's room for one tile of a stored format: the marks of its samples,
// the converted floats of the words that keep any (the rest unwritten), and
// the positions of the kept samples.
struct tile {
    alignas(64) float values[2 * tile_len];
    uint32_t marks[tile_len / 32];
    uint16_t positions[tile_len + 1];
};

// Whether the scanner reads `format` (an enum from a C caller may hold anything).
inline bool known_format(thresh_format format) {
    return format == THRESH_CF32 || format == THRESH_CU8 || format == THRESH_CI8 || format == THRESH_CI16;
}

// A scan's samples and the kernels that read them, in steps of at most step() samples.
struct input {
    const unsigned char *bytes;
    uint32_t sample_bytes;
    const stored_kernels *stored;  // null for cf32
    uint32_t (*pack_sparse)(const unsigned char *, const uint16_t *, uint32_t, uint32_t, float *, uint32_t *,
                            uint32_t);

    // The samples at `samples`, stored in `format` (a known_format one), read through `row`'s kernels.
    input(const kernel_row &row, const void *samples, thresh_format format);

    // Samples per kernel call: a tile for a stored format, the kernels' own limit for cf32.
    uint64_t step() const { return stored ? tile_len : kernel_len; }

    // cf32 samples from sample k on.
    const float *floats(uint64_t k) const { return reinterpret_cast<const float *>(bytes) + 2 * k; }

    // How many of samples k .. k + len - 1 (len <= step()) are kept.
    uint32_t count(const kernel_row &row, uint64_t k, uint32_t len, float thresh_sq, tile &t) const {
        if (!stored) return row.count(floats(k), len, thresh_sq);
        return stored->count_marked(bytes + k * sample_bytes, len, thresh_sq, t.marks);
    }

    // compact_within for samples k .. k + len - 1 (len <= step()), numbered
    // from `first`, with room for `room` entries; the same contract.
    uint32_t compact(const kernel_row &row, uint64_t k, uint32_t len, uint32_t first, float thresh_sq,
                     float *out_values, uint32_t *out_indices, uint32_t room, bool from_memory, tile &t) const;
};

}  // namespace thresh_impl

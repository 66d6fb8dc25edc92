// The input adaptor's choice of kernels for a stored format, and its
// compaction of a tile of one.
#include "scan/input.h"

#include <algorithm>

#include "kernels/stored.h"

namespace thresh_impl {

static_assert(tile_len <= marked_part, "a tile's positions are listed in one go");

input::input(const kernel_row &row, const void *samples, thresh_format format)
    : bytes(static_cast<const unsigned char *>(samples)),
      sample_bytes(format == THRESH_CI16 ? 4 : format == THRESH_CF32 ? 8 : 2),
      stored(format == THRESH_CU8    ? row.cu8
             : format == THRESH_CI8  ? row.ci8
             : format == THRESH_CI16 ? row.ci16
                                     : nullptr),
      pack_sparse(format == THRESH_CU8    ? pack_positions<uint8_t>
                  : format == THRESH_CI8  ? pack_positions<int8_t>
                  : format == THRESH_CI16 ? pack_positions<int16_t>
                                          : nullptr) {}

uint32_t input::compact(const kernel_row &row, uint64_t k, uint32_t len, uint32_t first, float thresh_sq,
                        float *out_values, uint32_t *out_indices, uint32_t room, bool from_memory, tile &t) const {
    if (!stored) return compact_within(row, floats(k), len, first, thresh_sq, out_values, out_indices, room,
                                       from_memory);
    const unsigned char *at = bytes + k * sample_bytes;
    const uint32_t kept = stored->count_marked(at, len, thresh_sq, t.marks);
    if (kept == 0) return 0;
    // Up to a quarter kept, a row's own packing from the marks costs less
    // than converting and packing the whole groups that hold them.
    if (stored->pack_marked && uint64_t(kept) * 4 < len)
        return stored->pack_marked(at, len, first, t.marks, out_values, out_indices, room);
    if (uint64_t(kept) * 16 < len) {
        // Few kept: each converted and packed on its own, which costs less
        // than converting and packing the whole groups that hold them.
        marked_positions(t.marks, len, t.positions);
        return pack_sparse(at, t.positions, kept, first, out_values, out_indices, room);
    }
    // Runs of words that keep any, converted in place: compact_marked reads no other word.
    const uint32_t words = (len + 31) / 32;
    for (uint32_t w = 0; w < words;) {
        if (!t.marks[w]) {
            ++w;
            continue;
        }
        uint32_t end = w + 1;
        while (end < words && t.marks[end]) ++end;
        const uint32_t lo = 32 * w, hi = std::min(32 * end, len);
        stored->convert(at + uint64_t(lo) * sample_bytes, hi - lo, t.values + 2 * lo);
        w = end;
    }
    return row.compact_marked(t.values, len, first, t.marks, out_values, out_indices, room);
}

}  // namespace thresh_impl

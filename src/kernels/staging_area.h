// A small private area that SIMD compaction packs into with whole-vector
// stores; it leaves in exact-size copies, so the caller's output is never
// written past the kept count, not even for a moment. Included by the SIMD rows'
// translation units; internal linkage, so each row builds its own copy.
#pragma once

#include <cstdint>
#include <cstring>

namespace thresh_impl {
namespace {

template <uint32_t Cap>
struct staging_area {
    static constexpr uint32_t cap = Cap;  // entries; room for 8 more as slack for whole-vector stores
    alignas(64) float values[2 * (Cap + 8)];
    alignas(64) uint32_t indices[Cap + 8];
    uint32_t used = 0;

    // Appends the packed entries to the output at position `written`, and advances it.
    void flush_to(float *out_values, uint32_t *out_indices, uint32_t &written) {
        std::memcpy(out_values + 2 * static_cast<uint64_t>(written), values, used * 2 * sizeof(float));
        std::memcpy(out_indices + written, indices, used * sizeof(uint32_t));
        written += used;
        used = 0;
    }
};

}  // namespace
}  // namespace thresh_impl

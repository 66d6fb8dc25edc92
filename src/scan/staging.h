// A scan's staging: where each thread of the team compacts its share of a
// window before the barrier, so each sample is read once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace thresh_impl {

// Samples in one thread's share of a window: 4 MiB of input and, with a
// scanner, up to 6 MiB of staging; large enough that a block-sized call is one
// window on two threads and a long scan meets a barrier only every millisecond
// or so.
constexpr uint32_t share_len = uint32_t(1) << 19;

// One thread's staging: a whole share's worth of kept samples, numbered from
// the share's start (32 bits suffice) and widened when they are copied out.
struct staging_area {
    alignas(64) float values[2 * share_len];
    alignas(64) uint32_t indices[share_len];
};

// Staging for `count` threads inside one heap block, which *memory receives
// (for free()); null when there is no memory for it.
staging_area *allocate_staging(int count, void **memory);

}  // namespace thresh_impl

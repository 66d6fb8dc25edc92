// Stored samples read a piece at a time: gathered from any strides, swapped
// into host byte order, and converted to floats by the library's one rule.
#pragma once

#include <thresh/thresh.h>

#include <algorithm>
#include <cstddef>
#include <utility>

#include "inputs.hpp"
#include "memory.hpp"

namespace thresh_py {

// Samples per piece of a piecewise scan: 512 KiB converted, within the L2 cache,
// and short enough that the scanner runs it on the calling thread, which also
// converts: waking the team for every piece costs more than it gains on a loaded machine.
constexpr std::size_t kPiece = std::size_t{1} << 16;

// Reused buffers for piecewise reads: samples gathered from strides, and converted.
// Made on first use, at the size that serves any datatype.
struct Pieces {
  Buffer<unsigned char> gathered;
  Buffer<float> converted;
};

// Samples [at, at + n) of `in` (n at most kPiece) packed as its datatype stores
// them: in place where they lie so, gathered (and swapped) into `p` otherwise.
const void *packed_piece(const Stored &in, std::size_t at, std::size_t n, Pieces &p);

// Samples [at, at + n) of `in` (n at most kPiece) converted to cf32 into `p`.
const float *converted_piece(const Stored &in, std::size_t at, std::size_t n, Pieces &p);

// Samples [at, at + n) of `in` as the scanner reads them, and their format:
// packed in a direct format, or converted to cf32 into `p`.
std::pair<const void *, thresh_format> piece(const Stored &in, std::size_t at, std::size_t n, Pieces &p);

// This thread's piece buffers, for calls that keep none of their own: made once,
// so a loop of calls neither allocates them nor lets the heap hold them freed.
Pieces &thread_pieces();

// Calls `use` on the samples of `in` as interleaved floats, kPiece samples at a time (all at
// once when they are packed cf32), each with the number of samples it holds.
template <class Use>
void each_float_piece(const Stored &in, Pieces &pieces, Use &&use) {
  if (in.format == THRESH_CF32 && in.packed()) {
    use(reinterpret_cast<const float *>(in.data), in.count);
    return;
  }
  for (std::size_t at = 0; at < in.count; at += kPiece) {
    const std::size_t n = std::min(kPiece, in.count - at);
    use(converted_piece(in, at, n, pieces), n);
  }
}

}  // namespace thresh_py

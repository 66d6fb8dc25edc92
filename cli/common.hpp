// Shared pieces of thresh-detect: the error kinds that pick the exit status, and the block size.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <thresh/thresh.h>

// cf32_le files are read straight into the float buffers the library takes.
static_assert(std::endian::native == std::endian::little,
              "thresh-detect reads little-endian cf32 by plain copies; big-endian hosts need a byte swap");

namespace detect {

inline constexpr std::size_t kBlockSamples = THRESH_BLOCK_LEN;
inline constexpr std::size_t kSampleBytes = 2 * sizeof(float);
// Samples handed to the library per call: two blocks, so that its threads meet seldom (they
// synchronise a few times per call) while the next piece is still read during this one's scan.
inline constexpr std::size_t kPieceSamples = 2 * kBlockSamples;
inline constexpr std::size_t kPieceBytes = kPieceSamples * kSampleBytes;

// Exit status 2: the command line asks for something impossible.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Exit status 1: the input (or the output file) cannot be processed.
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "strerror" of the current errno, as a std::string.
std::string errno_text();

}  // namespace detect

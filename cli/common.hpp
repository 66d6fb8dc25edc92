// What every room of thresh-detect shares: the sizes of a sample and of a span, and the error
// kinds that pick the exit status.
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
// A span is what is read and handed to the library in one call: two blocks, so that its threads
// meet seldom (they synchronise a few times per call) while the next span is read during this
// one's scan.
inline constexpr std::size_t kSpanSamples = 2 * kBlockSamples;
inline constexpr std::size_t kSpanBytes = kSpanSamples * kSampleBytes;

// Exit status 2: the command line asks for something impossible.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Exit status 1: the input cannot be read, or is not what it claims to be.
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Exit status 1: the output cannot be written.
struct OutputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// strerror of the current errno, as a std::string.
std::string errno_text();

}  // namespace detect

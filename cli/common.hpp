// What every room of thresh-detect shares: its name, the size of a span, and the error kinds
// that pick the exit status.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

#include <thresh/thresh.h>

#include "recording/errors.hpp"

// The demo recording is written as cf32_le by plain copies of floats.
static_assert(std::endian::native == std::endian::little,
              "thresh-detect writes little-endian cf32 by plain copies; big-endian hosts need a byte swap");

namespace detect {

inline constexpr const char *kProgram = "thresh-detect";

inline constexpr std::size_t kBlockSamples = THRESH_BLOCK_LEN;
// A span is what is read and handed to the library in one call: 16 MiB as stored (two blocks of
// cf32, eight of cu8), since a scan takes time by its bytes, so that its threads meet seldom (they
// synchronise a few times per call) while the next span is read during this one's scan.
inline constexpr std::size_t kSpanBytes = std::size_t{16} << 20;
// The largest sample of any datatype (cf64): two doubles. Every sample size divides kSpanBytes.
inline constexpr std::size_t kMaxSampleBytes = 2 * sizeof(double);
// The samples a span of `datatype` holds.
inline std::size_t span_samples(thresh_datatype datatype) { return kSpanBytes / thresh_datatype_bytes(datatype); }
// Samples converted to floats at a time, for datatypes not scanned as stored: two blocks of cf32.
inline constexpr std::size_t kConvertSamples = 2 * kBlockSamples;

// The error kinds that pick the exit status are the recording layer's: UsageError (and its
// DatatypeError) exit with status 2, InputError and OutputError with status 1.
using recording::InputError;
using recording::OutputError;
using recording::UsageError;
using recording::errno_text;

// Exit status 0: a stop signal ended a wait the run cannot go on without; what() says where,
// after "interrupted by SIGINT " (or SIGTERM).
struct Stopped : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace detect

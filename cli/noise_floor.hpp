// The threshold from the noise floor: --snr-db.
#pragma once

#include <cstdint>
#include <vector>

#include "input/source.hpp"

namespace detect {

// Samples the floor is measured over: the first of a stream, or spread over a file.
inline constexpr std::uint64_t kFloorSamples = std::uint64_t{1} << 20;

struct NoiseFloor {
  double n0;             // median |z|^2 / ln 2: the mean power of complex Gaussian noise
  std::uint64_t used;    // samples measured (NaN ones left out)
  float threshold;       // sqrt(n0 * 10^(snr_db / 10)), to the nearest float
};

// The floor of `n` interleaved samples and the threshold `snr_db` above it; throws InputError
// when no sample is a number.
NoiseFloor measure_floor(const float *samples, std::uint64_t n, double snr_db);

// Reads kFloorSamples of the regular file `in` (all of it when shorter), stored as `datatype`, in
// 1024 groups of 1024 consecutive samples spread evenly over it, into `out` as converted floats;
// throws InputError.
void read_spread(const Input &in, thresh_datatype datatype, std::vector<float> &out);

}  // namespace detect

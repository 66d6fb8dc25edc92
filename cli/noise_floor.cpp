/*
 * Measures the noise floor of a recording and the threshold that lies a given number of dB above
 * it. For a regular file read_spread gathers the samples, and run() hands them to measure_floor;
 * for a stream run() gathers them itself. The floor rests on the median power, so short strong
 * bursts hardly move it.
 */
#include "noise_floor.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <numbers>

#include <unistd.h>

namespace detect {

NoiseFloor measure_floor(const float *samples, std::uint64_t n, double snr_db) {
  std::vector<double> power;
  power.reserve(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    const double x = samples[2 * k], y = samples[2 * k + 1];
    const double p = x * x + y * y;
    // A NaN has no place in an ordering, so one left in would break nth_element below.
    if (!std::isnan(p)) power.push_back(p);
  }
  if (power.empty()) throw InputError("--snr-db: no sample to measure the noise floor on");
  const std::size_t mid = power.size() / 2;
  std::nth_element(power.begin(), power.begin() + mid, power.end());
  double median = power[mid];
  // With an even count the lower middle value is the largest of those nth_element left before mid:
  // powers 4, 1, 3, 2 give (3 + 2) / 2 = 2.5.
  if (power.size() % 2 == 0) median = (median + *std::max_element(power.begin(), power.begin() + mid)) / 2;
  NoiseFloor f{};
  f.n0 = median / std::numbers::ln2;
  f.used = power.size();
  f.threshold = static_cast<float>(std::sqrt(f.n0 * std::pow(10.0, snr_db / 10)));
  return f;
}

void read_spread(const Input &in, thresh_datatype datatype, std::vector<float> &out) {
  constexpr std::uint64_t groups = 1024, group = kFloorSamples / groups;
  const std::uint64_t sample_bytes = thresh_datatype_bytes(datatype);
  const std::uint64_t total = in.size / sample_bytes;
  const std::uint64_t want = std::min(total, kFloorSamples);
  std::vector<unsigned char> stored(want * sample_bytes);
  auto read_at = [&](std::uint64_t first, std::uint64_t count, unsigned char *to) {
    std::size_t left = count * sample_bytes;
    off_t at = static_cast<off_t>(in.offset + first * sample_bytes);  // an archive's data lies past its headers
    while (left) {
      const ssize_t r = ::pread(in.fd, to, left, at);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw InputError("cannot read " + in.name + ": " + errno_text());
      if (r == 0) throw InputError(in.name + " shrank while being read");
      to += r;
      at += r;
      left -= static_cast<std::size_t>(r);
    }
  };
  if (total <= kFloorSamples) {
    read_at(0, total, stored.data());
  } else {
    // total exceeds 2^20 here, so the starts lie at least 1024 samples apart and no two groups
    // overlap.
    for (std::uint64_t g = 0; g < groups; ++g)  // first group at the start, last at the end
      read_at(g * (total - group) / (groups - 1), group, stored.data() + g * group * sample_bytes);
  }
  out.resize(2 * want);
  thresh_convert(datatype, stored.data(), want, out.data());
}

}  // namespace detect

// One random pattern repeated: filling gigabytes stays a memcpy, and every scan sees the same samples.
#include "samples.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace bench {

void fill_kept(float *s, uint64_t n, double f) {
    constexpr uint64_t kPattern = uint64_t(1) << 20;
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<float> quiet(-0.7f, 0.7f), loud(1.5f, 4.f);
    std::bernoulli_distribution strong(f);
    const uint64_t pattern = std::min(n, kPattern);
    for (uint64_t j = 0; j < pattern; ++j) {
        s[2 * j] = strong(rng) ? loud(rng) : quiet(rng);
        s[2 * j + 1] = quiet(rng);
    }
    for (uint64_t at = pattern; at < n; at += pattern)
        std::memcpy(s + 2 * at, s, 2 * std::min(pattern, n - at) * sizeof(float));
}

}  // namespace bench

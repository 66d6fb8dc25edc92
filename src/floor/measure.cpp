#include "floor/measure.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>

namespace thresh_floor_detail {

namespace {

// |z|^2 as the library's test computes it: two rounded float products, one rounded float sum.
inline uint32_t power_bits(const float *sample) {
    const float x = sample[0], y = sample[1];
    const float p = x * x + y * y;
    uint32_t b;
    std::memcpy(&b, &p, sizeof b);
    return b;
}

}  // namespace

bool window_measure::reserve(uint64_t window) {
    // A stretch of `window` samples starting anywhere holds at most this many measured ones.
    const uint64_t room = (window / period + 1) * group;
    bits = static_cast<uint32_t *>(std::malloc(room * sizeof(uint32_t)));
    if (!bits) return false;
    capacity = room;
    clear();
    return true;
}

void window_measure::release() {
    std::free(bits);
    bits = nullptr;
    capacity = 0;
}

void window_measure::clear() {
    count = 0;
    std::memset(hist, 0, sizeof hist);
}

void window_measure::add(const float *samples, uint64_t n, uint64_t first) {
    uint64_t k = 0;
    uint64_t c = count;
    while (n - k > 0) {
        const uint64_t offset = (first + k) % period;
        if (offset >= group) {  // skip to the next group
            const uint64_t skip = period - offset;
            if (n - k <= skip) break;
            k += skip;
            continue;
        }
        const uint64_t take = std::min(group - offset, n - k);
        // NaN and infinite powers are skipped; a power never has its sign bit set
        // unless it is NaN, which the unsigned compare also rejects.
        for (uint64_t j = 0; j < take; ++j) {
            const uint32_t b = power_bits(samples + 2 * (k + j));
            bits[c] = b;
            const bool finite = b < finite_limit;
            hist[finite ? b >> bin_shift : 0] += finite;
            c += finite;
        }
        k += take;
    }
    count = c;
}

bool window_measure::median(float *median) {
    if (count == 0) return false;
    uint64_t rank = (count - 1) / 2;
    uint32_t bin = 0;
    while (hist[bin] <= rank) rank -= hist[bin++];
    // The powers of the median's bin moved to the front (in place, no branch on
    // the values), then the exact element among them.
    uint64_t m = 0;
    for (uint64_t k = 0; k < count; ++k) {
        const uint32_t b = bits[k];
        bits[m] = b;
        m += (b >> bin_shift) == bin;
    }
    std::nth_element(bits, bits + rank, bits + m);
    std::memcpy(median, bits + rank, sizeof(float));
    return true;
}

float n0_of_median(float median) {
    return static_cast<float>(static_cast<double>(median) / std::numbers::ln2);
}

void threshold_for(float n0, double log_inverse_pfa, float *threshold, float *threshold_sq) {
    const float target = static_cast<float>(static_cast<double>(n0) * log_inverse_pfa);
    if (std::isinf(target)) {
        *threshold = *threshold_sq = std::numeric_limits<float>::infinity();
        return;
    }
    // sqrtf is correctly rounded, so the float square nearest above is at most two steps away.
    float t = std::sqrt(target);
    while (t * t < target) t = std::nextafter(t, std::numeric_limits<float>::infinity());
    while (t > 0) {
        const float below = std::nextafter(t, 0.0f);
        if (below * below < target) break;
        t = below;
    }
    *threshold = t;
    *threshold_sq = t * t;
}

}  // namespace thresh_floor_detail

// Scalar row, the noise floor's measuring: one sample at a time, as the rule
// states it. The SIMD rows' twin, and their tail handler.
#include <cstring>

#include "kernels.h"

namespace thresh_impl {

void scalar_measure(const float *samples, uint32_t n, uint32_t lo, uint32_t hi, uint32_t *powers, uint32_t *aside,
                    measure_counts *counts) {
    measure_counts c;  // counted in locals: to the compiler, counts might alias powers or aside
    for (uint32_t k = 0; k < n; ++k) {
        const float x = samples[2 * k], y = samples[2 * k + 1];
        const float xx = x * x;
        const float yy = y * y;
        const float power = xx + yy;
        uint32_t b;
        std::memcpy(&b, &power, sizeof b);
        b &= 0x7FFFFFFFu;  // only a NaN has the sign: cleared, every NaN lies above every finite power
        powers[k] = b;
        c.below += b < lo;
        c.finite += b < 0x7F800000u;
        // Written always, kept when in the bracket: no branch on the data
        // (set_aside <= k, so the write stays below n).
        aside[c.set_aside] = b;
        c.set_aside += b >= lo && b < hi;
    }
    counts->below += c.below;
    counts->finite += c.finite;
    counts->set_aside += c.set_aside;
}

}  // namespace thresh_impl

// NEON row, the noise floor's measuring: vld2q deinterleaves 4 samples, the
// squares and their sum are separate vmulq and vaddq (never fused: the file is
// built with -ffp-contract=off); the powers in the bracket are packed with a
// table lookup.
#include <arm_neon.h>

#include "kernels.h"
#include "packing_table.h"

namespace thresh_impl {
namespace {

// tbl controls that pack the 32-bit lanes of a 4-lane mask to the front.
constexpr packing_table<uint8_t, 4, 4, 0x80> kIndexLut;

}  // namespace

void neon_measure(const float *samples, uint32_t n, uint32_t lo, uint32_t hi, uint32_t *powers, uint32_t *aside,
                            measure_counts *counts) {
    // Power bits with the sign cleared: unsigned compares order them as floats.
    const uint32x4_t vlo = vdupq_n_u32(lo), vhi = vdupq_n_u32(hi);
    const uint32x4_t vlim = vdupq_n_u32(0x7F800000u), abs_mask = vdupq_n_u32(0x7FFFFFFFu);
    static constexpr uint32_t bit_of[4] = {1, 2, 4, 8};
    const uint32x4_t lane_bits = vld1q_u32(bit_of);
    uint32x4_t below = vdupq_n_u32(0), finite = vdupq_n_u32(0);
    uint32_t k = 0, a = 0;
    for (; n - k >= 4; k += 4) {
        const float32x4x2_t s = vld2q_f32(samples + 2 * k);
        const float32x4_t xx = vmulq_f32(s.val[0], s.val[0]);
        const float32x4_t yy = vmulq_f32(s.val[1], s.val[1]);
        const uint32x4_t p = vandq_u32(vreinterpretq_u32_f32(vaddq_f32(xx, yy)), abs_mask);
        vst1q_u32(powers + k, p);
        const uint32x4_t lt_lo = vcltq_u32(p, vlo);
        below = vsubq_u32(below, lt_lo);
        finite = vsubq_u32(finite, vcltq_u32(p, vlim));
        const uint32x4_t in = vbicq_u32(vcltq_u32(p, vhi), lt_lo);
        const uint32_t mask = vaddvq_u32(vandq_u32(in, lane_bits));
        // A whole vector at a <= k: below k + 4 <= n, within the contract.
        const uint8x16_t packed = vqtbl1q_u8(vreinterpretq_u8_u32(p), vld1q_u8(kIndexLut.of[mask]));
        vst1q_u32(aside + a, vreinterpretq_u32_u8(packed));
        a += uint32_t(__builtin_popcount(mask));
    }
    counts->below += vaddvq_u32(below);
    counts->finite += vaddvq_u32(finite);
    counts->set_aside += a;
    if (n - k > 0) scalar_measure(samples + 2 * k, n - k, lo, hi, powers + k, aside + a, counts);
}

}  // namespace thresh_impl

// NEON row (AArch64 Advanced SIMD): vld2q deinterleaves 4 samples into their x
// and y parts, the squares and their sum are separate vmulq and vaddq (built
// with -ffp-contract=off, so never fused into fmla), and vcgtq is false when
// either side is NaN, like scalar >. Kept samples are packed with table lookups
// into a private staging area that leaves in exact-size copies, so no position
// past the kept count is ever written.
#include <arm_neon.h>

#include <bit>

#include "kernels.h"
#include "packing_table.h"
#include "staging_area.h"

namespace thresh_impl {
namespace {

// tbl controls, per 4-sample mask: the 8 bytes of each kept sample (x and y)
// to the front, and the 4 bytes of each kept sample number to the front.
// Indices past the table (0x80) read as zero.
constexpr packing_table<uint8_t, 4, 8, 0x80> kPairBytes;
constexpr packing_table<uint8_t, 4, 4, 0x80> kIndexBytes;

// All ones in the lanes of the 4 samples at s whose squared magnitude is above t.
inline uint32x4_t kept4(const float *s, float32x4_t t) {
    const float32x4x2_t xy = vld2q_f32(s);
    const float32x4_t xx = vmulq_f32(xy.val[0], xy.val[0]);
    const float32x4_t yy = vmulq_f32(xy.val[1], xy.val[1]);
    return vcgtq_f32(vaddq_f32(xx, yy), t);
}

uint32_t count(const float *samples, uint32_t n, float thresh_sq) {
    const float32x4_t t = vdupq_n_f32(thresh_sq);
    uint32x4_t kept = vdupq_n_u32(0);
    uint32_t k = 0;
    for (; k + 16 <= n; k += 16) {
        const float *s = samples + 2 * static_cast<uint64_t>(k);
        // A kept lane is all ones, that is -1: subtracting it counts it.
        const uint32x4_t c01 = vaddq_u32(kept4(s, t), kept4(s + 8, t));
        const uint32x4_t c23 = vaddq_u32(kept4(s + 16, t), kept4(s + 24, t));
        kept = vsubq_u32(kept, vaddq_u32(c01, c23));
    }
    return vaddvq_u32(kept) + scalar::count(samples + 2 * static_cast<uint64_t>(k), n - k, thresh_sq);
}

uint32_t compact(const float *samples, uint32_t n, uint32_t first, float thresh_sq, float *out_values,
                 uint32_t *out_indices) {
    const float32x4_t t = vdupq_n_f32(thresh_sq);
    const uint32x4_t bit = {1, 2, 4, 8};
    const uint32x4_t iota = {0, 1, 2, 3};
    staging_area<1024> area;
    constexpr uint32_t group = 16;  // samples per loop step
    uint32_t written = 0, k = 0;
    for (; k + group <= n; k += group) {
        const float *s = samples + 2 * static_cast<uint64_t>(k);
        uint32x4_t c[4];
        for (int i = 0; i < 4; ++i) c[i] = kept4(s + 8 * i, t);
        const uint32x4_t any = vorrq_u32(vorrq_u32(c[0], c[1]), vorrq_u32(c[2], c[3]));
        if (vmaxvq_u32(any) == 0) continue;  // nothing kept in 16 samples: the common case

        if (area.used > area.cap - group) area.flush_to(out_values, out_indices, written);
        for (int i = 0; i < 4; ++i) {
            const uint32_t mask = vaddvq_u32(vandq_u32(c[i], bit));
            // The 4 samples as they are in memory (x0 y0 x1 y1 ...): 32 bytes,
            // from which two lookups pick the kept pairs, in order.
            const uint8x16x2_t raw = {{vld1q_u8(reinterpret_cast<const uint8_t *>(s + 8 * i)),
                                       vld1q_u8(reinterpret_cast<const uint8_t *>(s + 8 * i + 4))}};
            const uint8_t *pick = kPairBytes.of[mask];
            float *dst = area.values + 2 * area.used;
            vst1q_u8(reinterpret_cast<uint8_t *>(dst), vqtbl2q_u8(raw, vld1q_u8(pick)));
            vst1q_u8(reinterpret_cast<uint8_t *>(dst + 4), vqtbl2q_u8(raw, vld1q_u8(pick + 16)));
            const uint32x4_t numbers = vaddq_u32(vdupq_n_u32(first + k + 4 * i), iota);
            const uint8x16_t packed = vqtbl1q_u8(vreinterpretq_u8_u32(numbers), vld1q_u8(kIndexBytes.of[mask]));
            vst1q_u8(reinterpret_cast<uint8_t *>(area.indices + area.used), packed);
            area.used += uint32_t(std::popcount(mask));
        }
    }
    area.flush_to(out_values, out_indices, written);
    return written + scalar::compact(samples + 2 * static_cast<uint64_t>(k), n - k, first + k, thresh_sq,
                                     out_values + 2 * static_cast<uint64_t>(written), out_indices + written);
}

}  // namespace

const kernel_row neon_row = {"neon", count, compact};

}  // namespace thresh_impl

// NEON row (AArch64 Advanced SIMD): vld2q deinterleaves 4 samples into their x
// and y parts, the squares and their sum are separate vmulq and vaddq (built
// with -ffp-contract=off, so never fused into fmla), and vcgtq is false when
// either side is NaN, like scalar >. Kept samples are packed with table lookups,
// in the compaction loop the SIMD rows share (compact_loop.h). This file holds
// the cf32 kernels; the stored formats' are in neon_stored.cpp.
#include <arm_neon.h>

#include <bit>

#include "compact_loop.h"
#include "kernels.h"
#include "packing_table.h"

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
    for (; n - k >= 16; k += 16) {
        const float *s = samples + 2 * static_cast<uint64_t>(k);
        // A kept lane is all ones, that is -1: subtracting it counts it.
        const uint32x4_t c01 = vaddq_u32(kept4(s, t), kept4(s + 8, t));
        const uint32x4_t c23 = vaddq_u32(kept4(s + 16, t), kept4(s + 24, t));
        kept = vsubq_u32(kept, vaddq_u32(c01, c23));
    }
    return vaddvq_u32(kept) + scalar::count(samples + 2 * static_cast<uint64_t>(k), n - k, thresh_sq);
}

// The row's group (see compact_loop.h): 16 samples as 4 vectors of 4.
struct group16 {
    static constexpr uint32_t size = 16;
    const float32x4_t t;
    const float *s = nullptr;  // the group's samples, which the packing reads again as bytes
    uint32x4_t c[4];           // c[i]: all ones in the kept lanes of samples 4i .. 4i + 3

    explicit group16(float thresh_sq) : t(vdupq_n_f32(thresh_sq)) {}

    bool compare(const float *samples) {
        s = samples;
        for (int i = 0; i < 4; ++i) c[i] = kept4(s + 8 * i, t);
        return vmaxvq_u32(vorrq_u32(vorrq_u32(c[0], c[1]), vorrq_u32(c[2], c[3]))) != 0;
    }

    uint32_t bits() const {
        const uint32x4_t bit = {1, 2, 4, 8};
        uint32_t b = 0;
        for (int i = 0; i < 4; ++i) b |= vaddvq_u32(vandq_u32(c[i], bit)) << (4 * i);
        return b;
    }

    bool take(const float *samples, uint32_t bits) {
        const uint32x4_t bit = {1, 2, 4, 8};
        s = samples;
        for (int i = 0; i < 4; ++i) c[i] = vtstq_u32(vdupq_n_u32(bits >> (4 * i)), bit);
        return (bits & 0xffff) != 0;
    }

    bool all_kept() const { return false; }
    void store_all(uint32_t, float *, uint32_t *) const {}

    uint32_t pack(uint32_t number, float *dv, uint32_t *di, uint32_t pos, bool /*dense*/) const {
        const uint32x4_t bit = {1, 2, 4, 8};
        const uint32x4_t iota = {0, 1, 2, 3};
        for (int i = 0; i < 4; ++i) {
            const uint32_t mask = vaddvq_u32(vandq_u32(c[i], bit));
            // The 4 samples as they are in memory (x0 y0 x1 y1 ...): 32 bytes,
            // from which two lookups pick the kept pairs, in order.
            const uint8x16x2_t raw = {{vld1q_u8(reinterpret_cast<const uint8_t *>(s + 8 * i)),
                                       vld1q_u8(reinterpret_cast<const uint8_t *>(s + 8 * i + 4))}};
            const uint8_t *pick = kPairBytes.of[mask];
            float *dst = dv + 2 * static_cast<uint64_t>(pos);
            vst1q_u8(reinterpret_cast<uint8_t *>(dst), vqtbl2q_u8(raw, vld1q_u8(pick)));
            vst1q_u8(reinterpret_cast<uint8_t *>(dst + 4), vqtbl2q_u8(raw, vld1q_u8(pick + 16)));
            const uint32x4_t numbers = vaddq_u32(vdupq_n_u32(number + 4 * i), iota);
            const uint8x16_t packed = vqtbl1q_u8(vreinterpretq_u8_u32(numbers), vld1q_u8(kIndexBytes.of[mask]));
            vst1q_u8(reinterpret_cast<uint8_t *>(di + pos), packed);
            pos += uint32_t(std::popcount(mask));
        }
        return pos;
    }
};

}  // namespace

const kernel_row neon_row = {
    .name = "neon",
    .count = count,
    .compact = compact_groups<group16>,
    .compact_room = compact_groups_room<group16>,
    .count_marked = count_marked_groups<group16>,
    .compact_marked = compact_marked_groups<group16>,
    .compact_ahead = compact_groups_room<group16, true>,
    .cu8 = &neon_cu8,
    .ci8 = &neon_ci8,
    .ci16 = &neon_ci16,
    .measure = neon_measure,
};

}  // namespace thresh_impl

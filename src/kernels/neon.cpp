// NEON row (AArch64 Advanced SIMD): vld2q deinterleaves 4 samples into their x
// and y parts, the squares and their sum are separate vmulq and vaddq (built
// with -ffp-contract=off, so never fused into fmla), and vcgtq is false when
// either side is NaN, like scalar >. Kept samples are packed with table lookups,
// in the compaction loop the SIMD rows share (compact_loop.h).
#include <arm_neon.h>

#include <bit>

#include "compact_loop.h"
#include "kernels.h"
#include "packing_table.h"
#include "stored.h"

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

// The converters: 16 components a step, widened to 32 bits in two steps,
// converted and scaled as the scalar twins do (kernels.h, component).
inline void cu8_16(const unsigned char *s, float *out) {
    const uint8x16_t b = vld1q_u8(s);
    const uint16x8_t lo = vmovl_u8(vget_low_u8(b)), hi = vmovl_high_u8(b);
    const uint32x4_t w[4] = {vmovl_u16(vget_low_u16(lo)), vmovl_high_u16(lo), vmovl_u16(vget_low_u16(hi)),
                             vmovl_high_u16(hi)};
    for (int j = 0; j < 4; ++j)
        vst1q_f32(out + 4 * j, vmulq_f32(vsubq_f32(vcvtq_f32_u32(w[j]), vdupq_n_f32(127.5f)), vdupq_n_f32(0x1p-7f)));
}
inline void ci8_16(const unsigned char *s, float *out) {
    const int8x16_t b = vld1q_s8(reinterpret_cast<const int8_t *>(s));
    const int16x8_t lo = vmovl_s8(vget_low_s8(b)), hi = vmovl_high_s8(b);
    const int32x4_t w[4] = {vmovl_s16(vget_low_s16(lo)), vmovl_high_s16(lo), vmovl_s16(vget_low_s16(hi)),
                            vmovl_high_s16(hi)};
    for (int j = 0; j < 4; ++j) vst1q_f32(out + 4 * j, vmulq_f32(vcvtq_f32_s32(w[j]), vdupq_n_f32(0x1p-7f)));
}
inline void ci16_16(const unsigned char *s, float *out) {
    // Byte loads: the stored samples need no alignment.
    const int16x8_t h[2] = {vreinterpretq_s16_u8(vld1q_u8(s)), vreinterpretq_s16_u8(vld1q_u8(s + 16))};
    for (int j = 0; j < 2; ++j) {
        const int32x4_t lo = vmovl_s16(vget_low_s16(h[j])), hi = vmovl_high_s16(h[j]);
        vst1q_f32(out + 8 * j, vmulq_f32(vcvtq_f32_s32(lo), vdupq_n_f32(0x1p-15f)));
        vst1q_f32(out + 8 * j + 4, vmulq_f32(vcvtq_f32_s32(hi), vdupq_n_f32(0x1p-15f)));
    }
}

// ci8's and ci16's tests (stored.h), 8 samples a step, deinterleaved by
// the loads: the integer sums of kernels.h, compared as floats with the scaled
// threshold. The multiply-accumulates are integer ones: exact, nothing to fuse.
inline uint32_t bits8(uint32x4_t lo, uint32x4_t hi) {
    const uint32x4_t bit = {1, 2, 4, 8};
    return vaddvq_u32(vandq_u32(lo, bit)) | vaddvq_u32(vandq_u32(hi, bit)) << 4;
}
struct step_ci8 {
    static constexpr uint32_t per = 8, bytes = 2;
    const float32x4_t t;
    explicit step_ci8(float thresh_sq) : t(vdupq_n_f32(thresh_sq * ci8_scale)) {}
    uint32_t operator()(const unsigned char *s) const {
        const int8x8x2_t xy = vld2_s8(reinterpret_cast<const int8_t *>(s));
        const int16x8_t a = vmovl_s8(xy.val[0]), b = vmovl_s8(xy.val[1]);
        const int32x4_t lo = vmlal_s16(vmull_s16(vget_low_s16(a), vget_low_s16(a)), vget_low_s16(b), vget_low_s16(b));
        const int32x4_t hi = vmlal_high_s16(vmull_high_s16(a, a), b, b);  // a*a + b*b, exact
        return bits8(vcgtq_f32(vcvtq_f32_s32(lo), t), vcgtq_f32(vcvtq_f32_s32(hi), t));
    }
};
struct step_ci16 {
    static constexpr uint32_t per = 8, bytes = 4;
    const float32x4_t t;
    explicit step_ci16(float thresh_sq) : t(vdupq_n_f32(thresh_sq * ci16_scale)) {}
    uint32_t operator()(const unsigned char *s) const {
        const int16x8x2_t xy = vld2q_s16(reinterpret_cast<const int16_t *>(s));
        const int16x8_t a = xy.val[0], b = xy.val[1];
        // Each square alone, rounded to float on its own, then the float sum.
        const float32x4_t lo = vaddq_f32(vcvtq_f32_s32(vmull_s16(vget_low_s16(a), vget_low_s16(a))),
                                         vcvtq_f32_s32(vmull_s16(vget_low_s16(b), vget_low_s16(b))));
        const float32x4_t hi = vaddq_f32(vcvtq_f32_s32(vmull_high_s16(a, a)), vcvtq_f32_s32(vmull_high_s16(b, b)));
        return bits8(vcgtq_f32(lo, t), vcgtq_f32(hi, t));
    }
};

// cu8's test 16 samples a step, in 16-bit lanes (stored.h, cu8_limit): twice
// as many samples an instruction as the 32-bit sums.
inline uint8x16_t min_distance(uint8x16_t v) {  // e of stored.h: the smaller of v ^ 0x80 and v ^ 0x7f
    return vminq_u8(veorq_u8(v, vdupq_n_u8(0x80)), veorq_u8(v, vdupq_n_u8(0x7f)));
}
struct step_cu8 {
    static constexpr uint32_t per = 16, bytes = 2;
    const int16x8_t limit;
    explicit step_cu8(float thresh_sq) : limit(vdupq_n_s16(cu8_limit(thresh_sq))) {}
    uint32_t operator()(const unsigned char *s) const {
        const uint8x16x2_t xy = vld2q_u8(s);
        const uint8x16_t e = min_distance(xy.val[0]), f = min_distance(xy.val[1]);
        const uint8x16_t e1 = vaddq_u8(e, vdupq_n_u8(1)), f1 = vaddq_u8(f, vdupq_n_u8(1));
        // g = e(e + 1) + f(f + 1), at most 32512: exact in 16 bits, signed or not.
        const uint16x8_t lo = vmlal_u8(vmull_u8(vget_low_u8(e), vget_low_u8(e1)), vget_low_u8(f), vget_low_u8(f1));
        const uint16x8_t hi = vmlal_high_u8(vmull_high_u8(e, e1), f, f1);
        const uint8x16_t kept = vcombine_u8(vmovn_u16(vcgtq_s16(vreinterpretq_s16_u16(lo), limit)),
                                            vmovn_u16(vcgtq_s16(vreinterpretq_s16_u16(hi), limit)));
        const uint8x16_t bit = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
        const uint8x16_t on = vandq_u8(kept, bit);
        return uint32_t(vaddv_u8(vget_low_u8(on))) | uint32_t(vaddv_u8(vget_high_u8(on))) << 8;
    }
};

// stored_kernels::convert: 16 components a step, the last few by the scalar twin.
template <uint32_t Bytes, void (*Sixteen)(const unsigned char *, float *), void (*Tail)(const void *, uint32_t, float *)>
void convert16(const void *stored, uint32_t n, float *out) {
    const auto *s = static_cast<const unsigned char *>(stored);
    const uint64_t count = 2 * uint64_t(n);
    uint64_t i = 0;
    for (; count - i >= 16; i += 16) Sixteen(s + i * Bytes, out + i);
    Tail(s + i * Bytes, uint32_t((count - i) / 2), out + i);
}

}  // namespace

const kernel_row neon_row = {
    .name = "neon",
    .count = count,
    .compact = compact_groups<group16>,
    .compact_room = compact_groups_room<group16>,
    .count_marked = count_marked_groups<group16>,
    .compact_marked = compact_marked_groups<group16>,
    .compact_ahead = compact_groups_room<group16, true>,
    .cu8 = {.convert = convert16<1, cu8_16, scalar::convert_cu8>,
            .count_marked = count_marked_stored<step_cu8, scalar::count_marked_cu8>},
    .ci8 = {.convert = convert16<1, ci8_16, scalar::convert_ci8>,
            .count_marked = count_marked_stored<step_ci8, scalar::count_marked_ci8>},
    .ci16 = {.convert = convert16<2, ci16_16, scalar::convert_ci16>,
             .count_marked = count_marked_stored<step_ci16, scalar::count_marked_ci16>},
};

}  // namespace thresh_impl

// NEON row (AArch64 Advanced SIMD), stored formats: converters 16 components
// a step, and tests on samples deinterleaved by the loads, 8 a step (cu8's 16).
#include <arm_neon.h>

#include "kernels.h"
#include "stored.h"

namespace thresh_impl {
namespace {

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

const stored_kernels neon_cu8 = {.convert = convert16<1, cu8_16, scalar::convert_cu8>,
                                 .count_marked = count_marked_stored<step_cu8, scalar::count_marked_cu8>};
const stored_kernels neon_ci8 = {.convert = convert16<1, ci8_16, scalar::convert_ci8>,
                                 .count_marked = count_marked_stored<step_ci8, scalar::count_marked_ci8>};
const stored_kernels neon_ci16 = {.convert = convert16<2, ci16_16, scalar::convert_ci16>,
                                  .count_marked = count_marked_stored<step_ci16, scalar::count_marked_ci16>};

}  // namespace thresh_impl

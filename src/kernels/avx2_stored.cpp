// AVX2 row, stored formats: converters and tests 8 samples a step (cu8's 32),
// and cu8's packing from the marks, whose positions come from tables of offsets.
#include <bit>
#include <cstring>

#include "avx2.h"
#include "simd256.h"
#include "stored.h"

namespace thresh_impl {
namespace {

inline __m256 cu8_8(const unsigned char *s) {
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s));
    return scaled_u8(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b)));
}
inline __m256 ci8_8(const unsigned char *s) {
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s));
    return scaled_i8(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b)));
}
inline __m256 ci16_8(const unsigned char *s) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
    return scaled_i16(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(b)));
}

// ci8's and ci16's tests (stored.h), 8 samples a step: the integer sums of
// kernels.h, compared as floats with the scaled threshold.
struct step_ci8 {
    static constexpr uint32_t per = 8, bytes = 2;
    const __m256 t;
    explicit step_ci8(float thresh_sq) : t(_mm256_set1_ps(thresh_sq * ci8_scale)) {}
    uint32_t operator()(const unsigned char *s) const {
        const __m256i a = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s)));
        const __m256 sums = _mm256_cvtepi32_ps(_mm256_madd_epi16(a, a));  // a*a + b*b, exact
        return uint32_t(_mm256_movemask_ps(_mm256_cmp_ps(sums, t, kGT)));
    }
};
struct step_ci16 {
    static constexpr uint32_t per = 8, bytes = 4;
    const __m256 t;
    explicit step_ci16(float thresh_sq) : t(_mm256_set1_ps(thresh_sq * ci16_scale)) {}
    uint32_t operator()(const unsigned char *s) const {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s));
        // Each square alone, rounded to float on its own: (a, b) . (a, 0) and (a, b) . (0, b).
        const __m256i low = _mm256_set1_epi32(0xffff);
        const __m256 aa = _mm256_cvtepi32_ps(_mm256_madd_epi16(v, _mm256_and_si256(v, low)));
        const __m256 bb = _mm256_cvtepi32_ps(_mm256_madd_epi16(v, _mm256_andnot_si256(low, v)));
        return uint32_t(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_add_ps(aa, bb), t, kGT)));
    }
};

// cu8's test 32 samples a step, in 16-bit lanes (stored.h, cu8_limit): twice
// as many samples an instruction as the 32-bit sums, so the marking keeps pace
// with memory. It forms g by its complement: with lo the smaller of v and
// 255 - v (127 - e) and hi the larger (128 + e), hi * lo = 16256 - e(e + 1), so
// vpmaddubsw of hi (unsigned) by lo (signed) gives 32512 - g, and g > limit
// exactly when that is below 32512 - limit: one instruction fewer than e's.
struct step_cu8 {
    static constexpr uint32_t per = 32, bytes = 2;
    const __m256i below;
    explicit step_cu8(float thresh_sq) : below(_mm256_set1_epi16(int16_t(32512 - cu8_limit(thresh_sq)))) {}
    // All ones in the 16-bit lane of each kept sample of the 16 at s.
    __m256i kept16(const unsigned char *s) const {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s));
        const __m256i flipped = _mm256_xor_si256(v, _mm256_set1_epi8(-1));  // 255 - v
        const __m256i lo = _mm256_min_epu8(v, flipped), hi = _mm256_max_epu8(v, flipped);
        return _mm256_cmpgt_epi16(below, _mm256_maddubs_epi16(hi, lo));
    }
    uint32_t operator()(const unsigned char *s) const {
        __builtin_prefetch(s + 8192, 0, 3);  // as the AVX-512 row's; never faults
        // Saturated to bytes within 128-bit lanes (samples 0-7, 16-23, 8-15,
        // 24-31), then the middle quarters swapped: one bit a sample, in order.
        const __m256i bytes = _mm256_packs_epi16(kept16(s), kept16(s + 32));
        return uint32_t(_mm256_movemask_epi8(_mm256_permute4x64_epi64(bytes, 0xd8)));
    }
};

// The positions of the marked samples of the words whose bits are set in
// `marking`, ascending, to pos[at] on; returns at moved on past them. A word
// marking one or two takes its bit numbers (list_two, stored.h); one marking
// more, as in runs, its bytes' offsets from a table, widened to 16 bits and
// stored eight at a time (a branch a word, on a count that changes little
// where samples come alone or in runs). pos needs room for 8 entries past the last.
uint32_t list_words_256(const uint32_t *marks, uint64_t marking, uint16_t *pos, uint32_t at) {
    for (; marking; marking &= marking - 1) {
        const uint32_t w = uint32_t(__builtin_ctzll(marking));
        uint32_t bits = marks[w];
        if (std::popcount(bits) <= 2) {
            at = list_two(bits, 32 * w, pos, at);
            continue;
        }
        __m128i base = _mm_set1_epi16(int16_t(32 * w));
        for (int b = 0; b < 4; ++b, bits >>= 8, base = _mm_add_epi16(base, _mm_set1_epi16(8))) {
            const uint32_t byte = bits & 0xff;
            const auto *eight = reinterpret_cast<const __m128i *>(kOffsetLut.of[byte]);
            const __m128i offsets = _mm_cvtepu8_epi16(_mm_loadl_epi64(eight));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(pos + at), _mm_add_epi16(offsets, base));
            at += uint32_t(std::popcount(byte));
        }
    }
    return at;
}

// pshufb controls that pack the 16-bit lanes of an 8-lane mask to the front.
constexpr packing_table<uint8_t, 8, 2> kHalfLut;

// marked_positions (stored.h) for the 64 words of a whole tile or fewer.
// Where all 64 are given and eight or more mark any (most tiles where about 1%
// of samples are kept alone), each eight words without one marking three or
// more have their two lowest marks found in registers (a bit's number from the
// exponent of the isolated bit as a float), as two 16-bit positions a word,
// packed by two table shuffles: no branch on what the words hold. Other eights,
// and other tiles, are listed word by word (list_words_256). pos needs room
// for len + 8 entries.
uint32_t list_marked_256(const uint32_t *marks, uint32_t len, uint16_t *pos) {
    const uint32_t words = (len + 31) / 32;
    const uint64_t marking = words_marking(marks, words);
    if (words < 64 || std::popcount(marking) < 8) return list_words_256(marks, marking, pos, 0);
    const __m256i ones = _mm256_set1_epi32(-1), zero = _mm256_setzero_si256();
    // Per 32-bit lane (word i of eight): 32 * i - 127 in both 16-bit halves, less the exponent's bias.
    __m256i base = _mm256_setr_epi16(-127, -127, -95, -95, -63, -63, -31, -31, 1, 1, 33, 33, 65, 65, 97, 97);
    uint32_t at = 0;
    for (uint32_t w = 0; w < 64; w += 8, base = _mm256_add_epi16(base, _mm256_set1_epi16(256))) {
        const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(marks + w));
        const __m256i rest = _mm256_and_si256(m, _mm256_add_epi32(m, ones));  // lowest mark dropped
        if (!_mm256_testz_si256(rest, _mm256_add_epi32(rest, ones))) {  // a word marks three or more
            at = list_words_256(marks, marking & uint64_t(0xff) << w, pos, at);
            continue;
        }
        // 2^b is exact as a float, its biased exponent b + 127; bit 31 converts
        // to -2^31, whose sign the mask below drops. 0 (no mark) gives 0.
        const __m256i lowest = _mm256_and_si256(m, _mm256_sub_epi32(zero, m));
        const __m256i second = _mm256_and_si256(rest, _mm256_sub_epi32(zero, rest));
        const __m256i first_bit = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(lowest)), 23);
        const __m256i second_bit = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(second)), 7);
        const __m256i bits = _mm256_and_si256(_mm256_or_si256(first_bit, second_bit), _mm256_set1_epi32(0x00ff00ff));
        const __m256i at16 = _mm256_add_epi16(bits, base);
        // Bytes 0-7 and 16-23: whether each 16-bit lane holds a mark.
        const __m256i absent = _mm256_cmpeq_epi16(bits, zero);
        const uint32_t present = ~uint32_t(_mm256_movemask_epi8(_mm256_packs_epi16(absent, absent)));
        const uint32_t lo = present & 0xff, hi = present >> 16 & 0xff;
        const auto *lo_lut = reinterpret_cast<const __m128i *>(kHalfLut.of[lo]);
        const auto *hi_lut = reinterpret_cast<const __m128i *>(kHalfLut.of[hi]);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pos + at),
                         _mm_shuffle_epi8(_mm256_castsi256_si128(at16), _mm_load_si128(lo_lut)));
        at += uint32_t(std::popcount(lo));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pos + at),
                         _mm_shuffle_epi8(_mm256_extracti128_si256(at16, 1), _mm_load_si128(hi_lut)));
        at += uint32_t(std::popcount(hi));
    }
    return at;
}

// stored_kernels::pack_marked for cu8: the marked positions listed
// (list_marked_256), their stored pairs gathered and converted 8 at a time, and
// stored with their numbers; the last few (all of them in a sparse tile)
// packed one by one, as the scanner packs sparse tiles on rows without this.
uint32_t pack_marked_cu8_256(const void *stored, uint32_t n, uint32_t first, const uint32_t *marks,
                             float *out_values, uint32_t *out_indices, uint32_t room) {
    alignas(32) uint16_t pos[marked_part + 8];
    alignas(32) uint16_t pairs[marked_part];
    uint32_t written = 0;
    for (uint32_t k = 0, len = 0; k < n && written < room; k += len) {
        len = n - k >= marked_part ? marked_part : n - k;  // k + len <= n: no wrap at 2^32
        const auto *s = static_cast<const unsigned char *>(stored) + 2 * uint64_t(k);
        uint32_t used = list_marked_256(marks + k / 32, len, pos);
        used = used < room - written ? used : room - written;
        const uint32_t whole = used - used % 8;  // converted 8 at a time; the rest one by one
        // Eight a turn: the one-a-turn loop ran 15% slower at 10% kept in
        // bursts wherever the code's placement split it across 64 bytes.
        for (uint32_t j = 0; j < whole; j += 8)
#pragma GCC unroll 8
            for (uint32_t i = j; i < j + 8; ++i) std::memcpy(pairs + i, s + 2 * pos[i], 2);
        float *dv = out_values + 2 * uint64_t(written);
        uint32_t *di = out_indices + written;
        const __m256i number = _mm256_set1_epi32(int(first + k));
        for (uint32_t i = 0; i < whole; i += 8) {
            const auto *p = reinterpret_cast<const unsigned char *>(pairs + i);
            _mm256_storeu_ps(dv + 2 * i, cu8_8(p));
            _mm256_storeu_ps(dv + 2 * i + 8, cu8_8(p + 8));
            const __m256i eight = _mm256_cvtepu16_epi32(_mm_load_si128(reinterpret_cast<const __m128i *>(pos + i)));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(di + i), _mm256_add_epi32(eight, number));
        }
        written += whole + pack_positions<uint8_t>(s, pos + whole, used - whole, first + k, dv + 2 * whole,
                                                   di + whole, used - whole);
    }
    return written;
}

}  // namespace

const stored_kernels avx2_cu8 = {.convert = convert256<1, cu8_8, scalar::convert_cu8>,
                                 .count_marked = count_marked_stored<step_cu8, scalar::count_marked_cu8>,
                                 .pack_marked = pack_marked_cu8_256};
const stored_kernels avx2_ci8 = {.convert = convert256<1, ci8_8, scalar::convert_ci8>,
                                 .count_marked = count_marked_stored<step_ci8, scalar::count_marked_ci8>};
const stored_kernels avx2_ci16 = {.convert = convert256<2, ci16_8, scalar::convert_ci16>,
                                  .count_marked = count_marked_stored<step_ci16, scalar::count_marked_ci16>};

}  // namespace thresh_impl

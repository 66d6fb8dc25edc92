// AVX-512 row, stored formats: converters 16 samples a step, tests 16 a step
// (cu8's 32), and cu8's packing from the marks, which lists the marked
// samples' numbers with register-form compresses.
#include <immintrin.h>

#include <cstring>

#include "avx512.h"
#include "kernels.h"
#include "simd256.h"
#include "stored.h"

namespace thresh_impl {
namespace {

// The converters: 16 components a step, widened to 32 bits, converted and
// scaled as the scalar twins do (kernels.h, component). Zero-masked forms:
// GCC 12 warns on the unmasked ones' undefined source.
inline __m512 floats16(__m512i w) { return _mm512_maskz_cvtepi32_ps(0xffff, w); }
inline __m128i load128(const unsigned char *s) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(s)); }
inline __m512 cu8_16(const unsigned char *s) {
    const __m512 f = floats16(_mm512_maskz_cvtepu8_epi32(0xffff, load128(s)));
    return _mm512_mul_ps(_mm512_sub_ps(f, _mm512_set1_ps(127.5f)), _mm512_set1_ps(0x1p-7f));
}
inline __m512 ci8_16(const unsigned char *s) {
    return _mm512_mul_ps(floats16(_mm512_maskz_cvtepi8_epi32(0xffff, load128(s))), _mm512_set1_ps(0x1p-7f));
}
inline __m512 ci16_16(const unsigned char *s) {
    const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s));
    return _mm512_mul_ps(floats16(_mm512_maskz_cvtepi16_epi32(0xffff, h)), _mm512_set1_ps(0x1p-15f));
}

// The ci8 and ci16 tests (stored.h), 16 samples a step: the integer sums
// of kernels.h, compared as floats with the scaled threshold.
inline __m256i load256(const unsigned char *s) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s)); }
struct step_ci8 {
    static constexpr uint32_t per = 16, bytes = 2;
    const __m512 t;
    explicit step_ci8(float thresh_sq) : t(_mm512_set1_ps(thresh_sq * ci8_scale)) {}
    uint32_t operator()(const unsigned char *s) const {
        const __m512i a = _mm512_maskz_cvtepi8_epi16(~__mmask32(0), load256(s));
        return _mm512_cmp_ps_mask(floats16(_mm512_madd_epi16(a, a)), t, kGT);  // a*a + b*b, exact
    }
};
struct step_ci16 {
    static constexpr uint32_t per = 16, bytes = 4;
    const __m512 t;
    explicit step_ci16(float thresh_sq) : t(_mm512_set1_ps(thresh_sq * ci16_scale)) {}
    uint32_t operator()(const unsigned char *s) const {
        __builtin_prefetch(s + 8192, 0, 3);  // as cu8's: memory keeps streaming while a tile is packed
        const __m512i v = _mm512_castps_si512(load16(reinterpret_cast<const float *>(s)));
        // Each square alone, rounded to float on its own: (a, b) . (a, 0) and (a, b) . (0, b).
        const __m512i low = _mm512_set1_epi32(0xffff), high = _mm512_set1_epi32(int(0xffff0000u));
        const __m512 aa = floats16(_mm512_madd_epi16(v, _mm512_and_si512(v, low)));
        const __m512 bb = floats16(_mm512_madd_epi16(v, _mm512_and_si512(v, high)));
        return _mm512_cmp_ps_mask(_mm512_add_ps(aa, bb), t, kGT);
    }
};

// cu8's test 32 samples a step, in 16-bit lanes (stored.h, cu8_limit).
struct step_cu8 {
    static constexpr uint32_t per = 32, bytes = 2;
    const __m512i limit;
    explicit step_cu8(float thresh_sq) : limit(_mm512_set1_epi16(cu8_limit(thresh_sq))) {}
    uint32_t kept(__m512i v) const {
        const __m512i e = _mm512_min_epu8(_mm512_xor_si512(v, _mm512_set1_epi8(char(0x80))),
                                          _mm512_xor_si512(v, _mm512_set1_epi8(0x7f)));
        const __m512i g = _mm512_maddubs_epi16(_mm512_add_epi8(e, _mm512_set1_epi8(1)), e);
        return _mm512_cmpgt_epi16_mask(g, limit);
    }
    // Also asks for the line 8 KiB on: memory keeps streaming while the
    // scanner packs what a tile kept.
    uint32_t operator()(const unsigned char *s) const {
        __builtin_prefetch(s + 8192, 0, 3);  // never faults, so past the end is harmless
        return kept(_mm512_loadu_si512(s));
    }
};

// Whether any of the 64 words at marks marks three or more; the four
// compares are always made, so the answer costs no branch of its own.
bool any_marks_three(const uint32_t *marks) {
    const __m512i one = _mm512_set1_epi32(1);
    __mmask16 over = 0;
    for (uint32_t w = 0; w < 64; w += 16) {
        const __m512i m = _mm512_loadu_si512(marks + w), rest = _mm512_and_si512(m, _mm512_sub_epi32(m, one));
        over |= _mm512_test_epi32_mask(rest, _mm512_and_si512(rest, _mm512_sub_epi32(rest, one)));
    }
    return over != 0;
}

// The numbers (base + sample) of the samples marked in marks[0 .. words - 1]
// (at most 64 words), ascending, into out; returns how many. Where all 64
// words are given, eight or more of them mark any and none marks more than
// two (most tiles where about 1% of samples are kept alone), each word's two
// lowest marks are found in registers, eight words a step (a bit's number
// from the exponent of the isolated bit as a float), and packed with one
// compress, with no branch on what the words hold. Otherwise only the words
// that mark any are visited, a word marking one or two by its bit numbers,
// any other by two compresses (one branch a word, on a count that rarely
// changes where samples come in runs). out needs room for 32 * words + 16
// entries.
uint32_t list_marked_512(const uint32_t *marks, uint32_t words, uint32_t base, uint32_t *out) {
    const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i one = _mm512_set1_epi32(1);
    uint32_t used = 0;
    uint64_t marking = words_marking(marks, words);  // bit w: word w marks any
    if (words == 64 && _mm_popcnt_u64(marking) >= 8 && !any_marks_three(marks)) {
        // Lanes 2i and 2i + 1 take word i; lane 2i + 1 then drops its lowest mark.
        const __m512i two_each = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
        const __m512i word_lanes = _mm512_slli_epi32(two_each, 5);
        for (uint32_t w = 0; w < 64; w += 8) {
            // Zero-masked forms: GCC 12 warns on the unmasked ones' undefined source.
            __m512i m = _mm512_maskz_permutexvar_epi32(0xffff, two_each, _mm512_maskz_loadu_epi32(0xff, marks + w));
            m = _mm512_mask_and_epi32(m, 0xaaaa, m, _mm512_sub_epi32(m, one));
            const __m512i lowest = _mm512_and_si512(m, _mm512_sub_epi32(_mm512_setzero_si512(), m));
            const __mmask16 marked = _mm512_test_epi32_mask(lowest, lowest);
            // 2^b is exact as a float, its biased exponent b + 127.
            const __m512i bit =
                _mm512_maskz_srli_epi32(0xffff, _mm512_castps_si512(_mm512_maskz_cvtepu32_ps(0xffff, lowest)), 23);
            const __m512i at =
                _mm512_add_epi32(_mm512_add_epi32(bit, word_lanes), _mm512_set1_epi32(int(base + 32 * w - 127)));
            _mm512_storeu_si512(out + used, _mm512_maskz_compress_epi32(marked, at));
            used += uint32_t(_mm_popcnt_u32(marked));
        }
        return used;
    }
    for (; marking; marking &= marking - 1) {
        const uint32_t w = uint32_t(__builtin_ctzll(marking)), m = marks[w];
        if (_mm_popcnt_u32(m) <= 2) {
            // Cheaper than two compresses, which take about 2.5 cycles each on the cores measured.
            uint32_t bits = m;
            used = list_two(bits, base + 32 * w, out, used);
            continue;
        }
        const __m512i at = _mm512_add_epi32(iota, _mm512_set1_epi32(int(base + 32 * w)));
        _mm512_storeu_si512(out + used, _mm512_maskz_compress_epi32(__mmask16(m), at));
        used += uint32_t(_mm_popcnt_u32(m & 0xffff));
        const __m512i on = _mm512_add_epi32(at, _mm512_set1_epi32(16));
        _mm512_storeu_si512(out + used, _mm512_maskz_compress_epi32(__mmask16(m >> 16), on));
        used += uint32_t(_mm_popcnt_u32(m >> 16));
    }
    return used;
}

// stored_kernels::pack_marked for cu8: the numbers of the marked samples
// listed into a buffer in the L1 cache (list_marked_512); then their stored
// pairs gathered, converted 16 at a time, and stored with the numbers, the
// last ones under a store mask.
uint32_t pack_marked_cu8_512(const void *stored, uint32_t n, uint32_t first, const uint32_t *marks,
                             float *out_values, uint32_t *out_indices, uint32_t room) {
    constexpr uint32_t part = 64 * 32;  // samples listed at a time
    alignas(64) uint32_t numbers[part + 16];
    alignas(64) uint16_t pairs[part + 16];
    const auto *s = static_cast<const unsigned char *>(stored);
    uint32_t written = 0;
    for (uint32_t k = 0, len = 0; k < n && written < room; k += len) {
        len = n - k >= part ? part : n - k;  // k + len <= n: no wrap at 2^32
        uint32_t used = list_marked_512(marks + k / 32, (len + 31) / 32, k, numbers);
        used = used < room - written ? used : room - written;
        for (uint32_t j = 0; j < used; ++j) std::memcpy(pairs + j, s + 2 * uint64_t(numbers[j]), 2);
        float *dv = out_values + 2 * uint64_t(written);
        uint32_t *di = out_indices + written;
        const __m512i number = _mm512_set1_epi32(int(first));
        for (uint32_t i = 0; i < used; i += 16) {
            const uint32_t c = used - i >= 16 ? 16 : used - i;  // samples, two components each
            const auto *p = reinterpret_cast<const unsigned char *>(pairs + i);
            const uint32_t bits = c == 16 ? ~0u : (1u << 2 * c) - 1;
            _mm512_mask_storeu_ps(dv + 2 * i, __mmask16(bits), cu8_16(p));
            _mm512_mask_storeu_ps(dv + 2 * i + 16, __mmask16(bits >> 16), cu8_16(p + 16));
            _mm512_mask_storeu_epi32(di + i, __mmask16((1u << c) - 1),
                                     _mm512_add_epi32(_mm512_load_si512(numbers + i), number));
        }
        written += used;
    }
    return written;
}

// stored_kernels::convert: 64 components a loop, the last few by the scalar twin.
template <uint32_t Bytes, __m512 (*Sixteen)(const unsigned char *), void (*Tail)(const void *, uint32_t, float *)>
void convert512(const void *stored, uint32_t n, float *out) {
    const auto *s = static_cast<const unsigned char *>(stored);
    const uint64_t count = 2 * uint64_t(n);
    uint64_t i = 0;
    for (; count - i >= 64; i += 64)
        for (uint64_t j = i; j < i + 64; j += 16) _mm512_storeu_ps(out + j, Sixteen(s + j * Bytes));
    Tail(s + i * Bytes, uint32_t((count - i) / 2), out + i);
}

}  // namespace

const stored_kernels avx512_cu8 = {.convert = convert512<1, cu8_16, scalar::convert_cu8>,
                                   .count_marked = count_marked_stored<step_cu8, scalar::count_marked_cu8>,
                                   .pack_marked = pack_marked_cu8_512};
const stored_kernels avx512_ci8 = {.convert = convert512<1, ci8_16, scalar::convert_ci8>,
                                   .count_marked = count_marked_stored<step_ci8, scalar::count_marked_ci8>};
const stored_kernels avx512_ci16 = {.convert = convert512<2, ci16_16, scalar::convert_ci16>,
                                    .count_marked = count_marked_stored<step_ci16, scalar::count_marked_ci16>};

}  // namespace thresh_impl

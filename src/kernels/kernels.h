// Internal kernel interface: one row of function pointers per instruction set.
// Every row keeps exactly the samples the scalar row keeps and writes the same
// bytes; the scalar row is the reference, the tail handler and the fallback.
#pragma once

#include <cstdint>

namespace thresh_impl {

// The kernels for one stored format the scanner reads directly: cu8, ci8 or
// ci16 in the host's byte order. Stored samples need no alignment.
struct stored_kernels {
    // Reads the 2n components at `stored` and writes out[0 .. 2n-1] by the
    // conversion rule (component, below); nothing else.
    void (*convert)(const void *stored, uint32_t n, float *out);
    // kernel_row::count_marked for the n samples at `stored`, each tested as
    // convert makes it, without writing the converted floats anywhere.
    uint32_t (*count_marked)(const void *stored, uint32_t n, float thresh_sq, uint32_t *marks);
    // Like kernel_row::compact_marked for the n samples at `stored`, each
    // written as convert makes it: writes nothing at or past min(kept, room),
    // not even transiently; returns that. Null in rows without it: the scanner
    // then finds the marked samples itself.
    uint32_t (*pack_marked)(const void *stored, uint32_t n, uint32_t first, const uint32_t *marks,
                            float *out_values, uint32_t *out_indices, uint32_t room) = nullptr;
};

// What kernel_row::measure counted over its range.
struct measure_counts {
    uint32_t below = 0;      // powers below lo
    uint32_t finite = 0;     // finite powers (bits below 0x7F800000)
    uint32_t set_aside = 0;  // powers in [lo, hi), written to aside
};

struct kernel_row {
    const char *name;
    // Reads samples[0 .. 2n-1]; returns how many of the n samples are kept.
    uint32_t (*count)(const float *samples, uint32_t n, float thresh_sq);
    // Reads samples[0 .. 2n-1]; writes the m-th kept sample to out_values[2m], [2m+1]
    // and first + k (mod 2^32) to out_indices[m]; returns the kept count. Writes no
    // position at or past the count, not even transiently.
    uint32_t (*compact)(const float *samples, uint32_t n, uint32_t first, float thresh_sq,
                        float *out_values, uint32_t *out_indices);
    // Like compact, into an output with room for `room` entries: may write any
    // position below room transiently (so it can store whole vectors straight
    // into the output) and none at or past it; returns the count, at most room.
    // Null in rows without it: see compact_within.
    uint32_t (*compact_room)(const float *samples, uint32_t n, uint32_t first, float thresh_sq,
                             float *out_values, uint32_t *out_indices, uint32_t room) = nullptr;
    // The two halves of a count-then-write pass that tests each sample once
    // (every row has them).
    // Marks: bit i of marks[w] says whether sample 32w + i is kept; a range of n
    // samples has (n + 31) / 32 words, the last one's bits past n zero.
    // Like count, and writes the range's marks.
    uint32_t (*count_marked)(const float *samples, uint32_t n, float thresh_sq, uint32_t *marks);
    // Like compact_room, keeping the samples the marks say are kept (no test of
    // its own): may write any position below room transiently, none at or past it.
    uint32_t (*compact_marked)(const float *samples, uint32_t n, uint32_t first, const uint32_t *marks,
                               float *out_values, uint32_t *out_indices, uint32_t room);
    // Like compact_room, for samples that come from memory rather than the
    // caches: it asks for the samples ahead of the ones it packs, so that
    // memory keeps streaming while it packs. Null in rows without it.
    uint32_t (*compact_ahead)(const float *samples, uint32_t n, uint32_t first, float thresh_sq,
                              float *out_values, uint32_t *out_indices, uint32_t room) = nullptr;
    // The stored formats' kernels (every row has them, in the row's
    // <row>_stored.cpp), the same bytes as the scalar row's.
    const stored_kernels *cu8, *ci8, *ci16;
    // The noise floor's measuring (src/floor/measure.h; every row has it, in the
    // row's <row>_floor.cpp): reads samples[0 .. 2n-1]; writes the power of sample
    // k, fl(fl(x*x) + fl(y*y)) as float bits with the sign cleared, to powers[k],
    // and the powers in [lo, hi) (lo, hi below 2^31, compared as integers) to
    // aside[0 ..] in order, and adds its counts to *counts (a pointer, so a call
    // returns nothing through memory it must reload); may write any position
    // of aside below n transiently, none at or past it.
    void (*measure)(const float *samples, uint32_t n, uint32_t lo, uint32_t hi, uint32_t *powers, uint32_t *aside,
                    measure_counts *counts);
};

// row.compact_room where the row has one, else row.compact; room is at least
// the kept count (the caller counted it, or it is n). With from_memory (the
// samples are not in the caches), row.compact_ahead where the row has one.
inline uint32_t compact_within(const kernel_row &row, const float *samples, uint32_t n, uint32_t first,
                               float thresh_sq, float *out_values, uint32_t *out_indices, uint32_t room,
                               bool from_memory = false) {
    if (from_memory && row.compact_ahead)
        return row.compact_ahead(samples, n, first, thresh_sq, out_values, out_indices, room);
    return row.compact_room ? row.compact_room(samples, n, first, thresh_sq, out_values, out_indices, room)
                            : row.compact(samples, n, first, thresh_sq, out_values, out_indices);
}

// The threshold test, bit for bit: two rounded products, one rounded sum, strict >.
// Every translation unit is built with -ffp-contract=off, so these stay separate.
// Static: each instruction set's translation unit gets its own copy, so the
// linker can never hand a baseline caller the AVX-512 build of it.
static inline bool is_kept(float x, float y, float thresh_sq) {
    const float xx = x * x;
    const float yy = y * y;
    const float sum = xx + yy;
    return sum > thresh_sq;
}

// The conversion rule, one stored component v to its float: the float nearest
// (v - offset) * 2^-(bits-1), offset 0 for signed types and 2^(bits-1) - 1/2 for
// unsigned ones; a double to the nearest float. Exact up to 16 bits: v - offset
// fits in a float's 24 bits and the scale is a power of two. Static, like is_kept.
static inline float component(uint8_t v) { return (float(v) - 127.5f) * 0x1p-7f; }
static inline float component(int8_t v) { return float(v) * 0x1p-7f; }
static inline float component(uint16_t v) { return (float(v) - 32767.5f) * 0x1p-15f; }
static inline float component(int16_t v) { return float(v) * 0x1p-15f; }
// One rounding, in the conversion to float; the scale is exact.
static inline float component(int32_t v) { return float(v) * 0x1p-31f; }
// 2v - (2^32 - 1) is exact in 64 bits: again one rounding, then an exact scale.
static inline float component(uint32_t v) {
    return float(int64_t(2 * uint64_t(v)) - int64_t(0xffffffff)) * 0x1p-32f;
}
static inline float component(double v) { return float(v); }
static inline float component(float v) { return v; }

// The rule's test on stored integers, in integers: with x = a * 2^-s and
// y = b * 2^-s for integers a, b (cu8: a = 2v - 255, s = 8; ci8: a = v, s = 7;
// ci16: a = v, s = 15), fl(fl(x*x) + fl(y*y)) = fl(fl(a*a) + fl(b*b)) * 2^-2s,
// since a power of two scales a float exactly (nothing here underflows), and
// thresh_sq * 2^2s is exact or infinite; so a sample is kept exactly when
// fl(fl(a*a) + fl(b*b)) > thresh_sq * 2^2s. For 8-bit types a*a + b*b < 2^24
// is a float as it is: the integer sum, converted, decides.
constexpr float cu8_scale = 0x1p16f, ci8_scale = 0x1p14f, ci16_scale = 0x1p30f;

namespace scalar {
uint32_t count(const float *samples, uint32_t n, float thresh_sq);
uint32_t compact(const float *samples, uint32_t n, uint32_t first, float thresh_sq,
                 float *out_values, uint32_t *out_indices);
// Marks samples from .. n-1 (see kernel_row::count_marked) and returns how many
// of them are kept; the bits below `from` in its word must be written already.
uint32_t count_marked(const float *samples, uint32_t from, uint32_t n, float thresh_sq, uint32_t *marks);
// Writes the marked samples among from .. n-1, at most room of them, to
// out_values and out_indices from position 0, numbered first + k; returns how many.
uint32_t compact_marked(const float *samples, uint32_t from, uint32_t n, uint32_t first, const uint32_t *marks,
                        float *out_values, uint32_t *out_indices, uint32_t room);
// The scalar row's stored kernels (kernel_row::cu8 ...), which apply the rule
// and the test literally: the SIMD rows' twins, and their tail handlers.
// Built in scalar_stored.cpp.
void convert_cu8(const void *stored, uint32_t n, float *out);
void convert_ci8(const void *stored, uint32_t n, float *out);
void convert_ci16(const void *stored, uint32_t n, float *out);
uint32_t count_marked_cu8(const void *stored, uint32_t n, float thresh_sq, uint32_t *marks);
uint32_t count_marked_ci8(const void *stored, uint32_t n, float thresh_sq, uint32_t *marks);
uint32_t count_marked_ci16(const void *stored, uint32_t n, float thresh_sq, uint32_t *marks);

// of[i]: bit i alone: the table the scalar marking loops take their bits from.
struct single_bits {
    uint32_t of[32];
    constexpr single_bits() : of{} {
        for (int i = 0; i < 32; ++i) of[i] = 1u << i;
    }
};
constexpr single_bits kBit;
}  // namespace scalar

// Rows, one per instruction set, as the build lists them (kernels/rows.h, made
// from cmake/ThreshRows.cmake); a SIMD row is valid only where the CPU and the
// operating system support its instructions (see dispatch.cpp). Row r's table
// r_row and its cf32 kernels are in kernels/r.cpp, its stored formats' kernels
// r_cu8, r_ci8 and r_ci16 in kernels/r_stored.cpp, its floor measuring
// r_measure in kernels/r_floor.cpp.
#define THRESH_ROW(r) \
    extern const kernel_row r##_row; \
    extern const stored_kernels r##_cu8, r##_ci8, r##_ci16; \
    void r##_measure(const float *samples, uint32_t n, uint32_t lo, uint32_t hi, uint32_t *powers, uint32_t *aside, \
                     measure_counts *counts);
#include "kernels/rows.h"
#undef THRESH_ROW

}  // namespace thresh_impl

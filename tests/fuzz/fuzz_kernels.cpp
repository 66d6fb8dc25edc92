// Differential fuzz target: every kernel row this machine supports against the
// scalar row, and the exported kernels, the scanner and the prefix sums against
// plain loops, on samples, thresholds and ranges taken from the input; and the
// stored formats' kernels and scans on the input's bytes read as cu8, ci8 and ci16.
//
// Outputs live in heap blocks of exactly the size the scalar row says is needed
// (built with AddressSanitizer, a write one element past the kept count is a
// crash), with canaries in front where the output starts at an offset.
//
// Input layout (missing bytes read as zero):
//   byte 0      bits 0-3: squared threshold, an entry of kThreshSq or (15) raw
//               bytes 1-4; bit 4: samples are raw floats instead of palette bytes
//   bytes 1-4   raw squared threshold
//   byte 5      output shift (bits 0-1), count slot (bits 2-4)
//   bytes 6-7   range lo and hi, as fractions of the sample count
//   bytes 8-11  first sample number / batch chunk number (any 32-bit value); the
//               scanner numbers from it shifted up by 31 bits and again
//   byte 12     copy_above base offset; the scanner's bounded capacity
//   rest        samples: raw floats, or one palette byte per component; and
//               the stored samples (cu8, ci8, ci16) as they are
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "kernels/dispatch.h"
#include "thresh/thresh.h"

namespace {

using thresh_impl::kernel_row;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kDenorm = std::numeric_limits<float>::denorm_min();
constexpr float kMax = std::numeric_limits<float>::max();
constexpr float kMinNormal = std::numeric_limits<float>::min();
constexpr uint32_t kMaxSamples = 2048;

const float kThreshSq[15] = {2.25f, 1.f,      0.f,      -0.f,  -1.f,        kNan,       kInf, -kInf,
                             kDenorm, -kDenorm, kMinNormal, kMax, 2.2499998f, 2.2500002f, 1e-38f};

// Components near |z| = 1.5 and 1, and the corner values of the test.
const float kPalette[32] = {0.f,     -0.f,    1.5f,   -1.5f,     1.06066017f, -1.06066017f, 1.f,      -1.f,
                            0.5f,    0.7f,    kNan,   -kNan,     kInf,        -kInf,        kDenorm,  -kDenorm,
                            1e-20f,  1e-40f,  kMax,   -kMax,     1.9e19f,     1.1e-19f,     1.2247449f, 2.f,
                            3.f,     0.70710677f, 1e-23f, kMinNormal, 1.4999999f, 1.5000001f, 0.8660254f, 1e19f};

struct reader {
    const uint8_t *p;
    size_t n;
    uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(byte()) << (8 * i);
        return v;
    }
};

float from_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// A palette byte: bits 0-4 pick the value, bits 5-6 step it by one or two ulps.
float palette_value(uint8_t b) {
    float v = kPalette[b & 31];
    switch ((b >> 5) & 3) {
        case 1: v = std::nextafter(v, kInf); break;
        case 2: v = std::nextafter(v, -kInf); break;
        case 3: v = std::nextafter(std::nextafter(v, kInf), kInf); break;
        default: break;
    }
    return v;
}

[[noreturn]] void fail(const char *what, const char *row) {
    // The harness process, not the library, reports the difference.
    __builtin_printf("difference: %s on row %s\n", what, row);
    std::abort();
}

constexpr uint32_t kCanary = 0x7fc0dead;  // a NaN payload no kernel produces

// An output of `n` elements after `front` canaries, in a heap block of exactly
// front + n elements.
template <class T>
struct exact_output {
    size_t front;
    std::unique_ptr<T[]> block;
    exact_output(size_t n, size_t front_canaries) : front(front_canaries), block(new T[front + n]) {
        for (size_t i = 0; i < front + n; ++i) std::memcpy(&block[i], &kCanary, sizeof(T));
    }
    T *data() { return block.get() + front; }
    bool front_untouched() const {
        for (size_t i = 0; i < front; ++i)
            if (std::memcmp(&block[i], &kCanary, sizeof(T)) != 0) return false;
        return true;
    }
};

struct expected {
    uint32_t count;
    std::vector<float> values;
    std::vector<uint32_t> indices;
};

expected scalar_compact(const float *s, uint32_t n, uint32_t first, float tsq) {
    expected e{0, std::vector<float>(2 * size_t(n)), std::vector<uint32_t>(n)};
    e.count = thresh_impl::scalar_row.compact(s, n, first, tsq, e.values.data(), e.indices.data());
    if (e.count != thresh_impl::scalar_row.count(s, n, tsq)) fail("scalar count and compact", "scalar");
    e.values.resize(2 * size_t(e.count));
    e.indices.resize(e.count);
    return e;
}

void check_output(const expected &want, uint32_t got, const float *values, const uint32_t *indices,
                  const char *what, const char *row) {
    if (got != want.count) fail(what, row);
    if (got && std::memcmp(values, want.values.data(), want.values.size() * sizeof(float)) != 0) fail(what, row);
    if (got && std::memcmp(indices, want.indices.data(), want.indices.size() * sizeof(uint32_t)) != 0)
        fail(what, row);
}

// Every row's count, compact, compact_within and the marked pair on samples[0 .. n-1].
void rows_against_scalar(const float *s, uint32_t n, uint32_t first, float tsq, size_t shift) {
    const expected want = scalar_compact(s, n, first, tsq);
    for (const kernel_row *row : thresh_impl::supported_rows()) {
        if (row->count(s, n, tsq) != want.count) fail("count", row->name);
        exact_output<float> values(2 * size_t(want.count), 2 * shift);
        exact_output<uint32_t> indices(want.count, shift);
        const uint32_t got = row->compact(s, n, first, tsq, values.data(), indices.data());
        check_output(want, got, values.data(), indices.data(), "compact", row->name);
        if (!values.front_untouched() || !indices.front_untouched()) fail("compact wrote before its output", row->name);
        // With room for exactly the kept count: whole-vector stores must stay
        // inside it, with and without asking for the samples ahead.
        for (const bool from_memory : {false, true}) {
            exact_output<float> rvalues(2 * size_t(want.count), 2 * shift);
            exact_output<uint32_t> rindices(want.count, shift);
            const uint32_t rgot = thresh_impl::compact_within(*row, s, n, first, tsq, rvalues.data(),
                                                              rindices.data(), want.count, from_memory);
            check_output(want, rgot, rvalues.data(), rindices.data(), "compact_within", row->name);
            if (!rvalues.front_untouched() || !rindices.front_untouched())
                fail("compact_within wrote before its output", row->name);
        }
        // Marks in a block of exactly (n + 31) / 32 words, then the marked
        // samples into outputs of exactly the count.
        std::vector<uint32_t> marks((n + 31) / 32);
        if (row->count_marked(s, n, tsq, marks.data()) != want.count) fail("count_marked", row->name);
        std::vector<uint32_t> want_marks(marks.size());
        for (uint32_t number : want.indices) want_marks[(number - first) / 32] |= 1u << ((number - first) % 32);
        if (marks != want_marks) fail("count_marked's bits", row->name);
        exact_output<float> mvalues(2 * size_t(want.count), 2 * shift);
        exact_output<uint32_t> mindices(want.count, shift);
        const uint32_t mgot =
            row->compact_marked(s, n, first, marks.data(), mvalues.data(), mindices.data(), want.count);
        check_output(want, mgot, mvalues.data(), mindices.data(), "compact_marked", row->name);
        if (!mvalues.front_untouched() || !mindices.front_untouched())
            fail("compact_marked wrote before its output", row->name);
    }
}

// The exported kernels on the active row, with ranges inside the sample buffer.
void exported_kernels(const float *s, uint32_t n, uint32_t lo, uint32_t hi, uint32_t slot, uint32_t base,
                      uint32_t chunk, float tsq, const char *row) {
    const uint32_t len = lo < hi ? hi - lo : 0;
    const expected range = scalar_compact(s + 2 * size_t(lo), len, lo, tsq);

    exact_output<uint32_t> counts(1, slot);
    count_thresh(s, counts.data() - slot, slot, lo, hi, tsq);
    if (counts.data()[0] != range.count || !counts.front_untouched()) fail("count_thresh", row);

    // copy_above reads the base from offsets[slot] and writes from there on.
    std::unique_ptr<uint32_t[]> offsets(new uint32_t[slot + 1]);
    offsets[slot] = base;
    exact_output<float> values(2 * size_t(range.count), 2 * size_t(base));
    exact_output<uint32_t> indices(range.count, base);
    copy_above(s, values.data() - 2 * size_t(base), indices.data() - base, offsets.get(), slot, lo, hi, tsq);
    check_output(range, range.count, values.data(), indices.data(), "copy_above", row);
    if (!values.front_untouched() || !indices.front_untouched()) fail("copy_above wrote before its base", row);

    // copy_batch on the same range as a batch of its own, numbered from
    // chunk * len (mod 2^32).
    const expected batch = scalar_compact(s + 2 * size_t(lo), len, chunk * len, tsq);
    exact_output<float> bvalues(2 * size_t(batch.count), 0);
    exact_output<uint32_t> bindices(batch.count, 0);
    exact_output<uint32_t> kept(1, 0);
    copy_batch(s + 2 * size_t(lo), bvalues.data(), bindices.data(), chunk, kept.data(), len, tsq);
    check_output(batch, kept.data()[0], bvalues.data(), bindices.data(), "copy_batch", row);

    // count_thresh_avx writes nothing at all.
    exact_output<uint32_t> untouched(0, 1);
    count_thresh_avx(s, untouched.data() - 1, 0, 0, n, tsq);
    if (!untouched.front_untouched()) fail("count_thresh_avx wrote", row);
}

// thresh_scan with a scanner and without, and thresh_scan_bounded with room for
// `capacity`, into outputs of exactly the kept size, against the scalar row
// with 64-bit numbers; the threshold is the one whose square is tsq where
// there is one.
void scanner_against_scalar(const float *s, uint32_t n, uint64_t first, float tsq, uint32_t capacity) {
    static thresh_scanner *const scanner = thresh_scanner_new();
    if (!scanner) fail("thresh_scanner_new", "-");
    const float threshold = tsq >= 0 ? std::sqrt(tsq) : tsq;
    const expected want = scalar_compact(s, n, 0, threshold * threshold);
    if (thresh_count(s, n, threshold) != want.count) fail("thresh_count", "-");
    for (thresh_scanner *with : {scanner, static_cast<thresh_scanner *>(nullptr)}) {
        const char *what = with ? "thresh_scan with a scanner" : "thresh_scan without one";
        for (uint64_t room : {uint64_t(UINT64_MAX), uint64_t(capacity)}) {
            const uint32_t written = uint32_t(std::min<uint64_t>(room, want.count));
            exact_output<float> values(2 * size_t(written), 0);
            exact_output<uint64_t> indices(written, 0);
            const uint64_t got = room == UINT64_MAX
                                     ? thresh_scan(with, s, n, first, threshold, values.data(), indices.data())
                                     : thresh_scan_bounded(with, s, n, first, threshold, room, values.data(),
                                                           indices.data());
            if (got != want.count) fail(what, "-");
            if (written && std::memcmp(values.data(), want.values.data(), 2 * size_t(written) * sizeof(float)) != 0)
                fail(what, "-");
            for (uint32_t m = 0; m < written; ++m)
                if (indices.data()[m] != first + want.indices[m]) fail(what, "-");
        }
    }
}

// The input's bytes read as cu8, ci8 and ci16 samples, at the byte offset
// `shift` in a heap block that ends with them: every row's stored kernels
// against the scalar row's, thresh_convert against the scalar conversion, and
// thresh_scan_format (with a scanner and without, bounded at `capacity`) against
// the scalar row on the converted samples.
void stored_against_scalar(const uint8_t *bytes, size_t size, size_t shift, uint64_t first, float tsq,
                           uint32_t capacity) {
    const struct {
        thresh_format format;
        const thresh_impl::stored_kernels *kernel_row::*kernels;
        uint32_t sample_bytes;
        thresh_datatype datatype;
    } formats[] = {
        {THRESH_CU8, &kernel_row::cu8, 2, THRESH_DATATYPE_CU8},
        {THRESH_CI8, &kernel_row::ci8, 2, THRESH_DATATYPE_CI8},
        {THRESH_CI16, &kernel_row::ci16, 4,
         std::endian::native == std::endian::little ? THRESH_DATATYPE_CI16_LE : THRESH_DATATYPE_CI16_BE},
    };
    static thresh_scanner *const scanner = thresh_scanner_new();
    if (!scanner) fail("thresh_scanner_new", "-");
    const float threshold = tsq >= 0 ? std::sqrt(tsq) : tsq;
    for (const auto &f : formats) {
        const uint32_t n = uint32_t(std::min<size_t>(size / f.sample_bytes, kMaxSamples));
        std::unique_ptr<uint8_t[]> block(new uint8_t[shift + size_t(n) * f.sample_bytes]);
        uint8_t *stored = block.get() + shift;
        if (n) std::memcpy(stored, bytes, size_t(n) * f.sample_bytes);
        const thresh_impl::stored_kernels &scalar = *(thresh_impl::scalar_row.*f.kernels);
        std::vector<float> floats(2 * size_t(n));
        scalar.convert(stored, n, floats.data());
        std::vector<uint32_t> want_marks((n + 31) / 32);
        const uint32_t want_count = scalar.count_marked(stored, n, tsq, want_marks.data());
        if (want_count != thresh_impl::scalar_row.count(floats.data(), n, tsq)) fail("stored count_marked", "scalar");

        exact_output<float> converted(2 * size_t(n), 0);
        if (thresh_convert(f.datatype, stored, n, converted.data()) != 0 ||
            (n && std::memcmp(converted.data(), floats.data(), floats.size() * sizeof(float)) != 0))
            fail("thresh_convert", "-");
        for (const kernel_row *row : thresh_impl::supported_rows()) {
            const thresh_impl::stored_kernels &k = *(row->*f.kernels);
            exact_output<float> values(2 * size_t(n), 0);
            k.convert(stored, n, values.data());
            if (n && std::memcmp(values.data(), floats.data(), floats.size() * sizeof(float)) != 0)
                fail("stored convert", row->name);
            std::vector<uint32_t> marks(want_marks.size());
            if (k.count_marked(stored, n, tsq, marks.data()) != want_count || marks != want_marks)
                fail("stored count_marked", row->name);
        }

        const expected want = scalar_compact(floats.data(), n, 0, threshold * threshold);
        if (thresh_count_format(stored, n, f.format, threshold) != want.count) fail("thresh_count_format", "-");
        for (thresh_scanner *with : {scanner, static_cast<thresh_scanner *>(nullptr)}) {
            for (uint64_t room : {uint64_t(UINT64_MAX), uint64_t(capacity)}) {
                const uint32_t written = uint32_t(std::min<uint64_t>(room, want.count));
                exact_output<float> values(2 * size_t(written), 0);
                exact_output<uint64_t> indices(written, 0);
                const uint64_t got = thresh_scan_format_bounded(with, stored, n, first, f.format, threshold, room,
                                                                values.data(), indices.data());
                if (got != want.count) fail("thresh_scan_format", "-");
                if (written && std::memcmp(values.data(), want.values.data(), 2 * size_t(written) * sizeof(float)))
                    fail("thresh_scan_format", "-");
                for (uint32_t m = 0; m < written; ++m)
                    if (indices.data()[m] != first + want.indices[m]) fail("thresh_scan_format", "-");
            }
        }
    }
}

// Both prefix sums against a plain loop, on the input's bytes read as counts.
void prefix_sums(const uint8_t *data, size_t size) {
    const uint32_t n = uint32_t(size / 4 > 1024 ? 1024 : size / 4);
    std::unique_ptr<uint32_t[]> items(new uint32_t[n + 1]), want(new uint32_t[n + 1]);
    std::memcpy(items.get(), data, n * sizeof(uint32_t));
    uint32_t total = 0;
    for (uint32_t i = 0; i < n; ++i) {
        want[i] = total;
        total += items[i];
    }
    std::unique_ptr<uint32_t[]> sums(new uint32_t[n + 1]);
    if (rw_excl_prefix_sum(items.get(), sums.get(), n) != total) fail("rw_excl_prefix_sum total", "-");
    if (n && std::memcmp(sums.get(), want.get(), n * sizeof(uint32_t)) != 0) fail("rw_excl_prefix_sum", "-");
    if (excl_prefix_sum(items.get(), n) != total) fail("excl_prefix_sum total", "-");
    if (n && std::memcmp(items.get(), want.get(), n * sizeof(uint32_t)) != 0) fail("excl_prefix_sum", "-");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    reader in{data, size};
    const uint8_t mode = in.byte();
    const uint32_t raw_tsq = in.u32();
    const float tsq = (mode & 15) == 15 ? from_bits(raw_tsq) : kThreshSq[mode & 15];
    const uint8_t layout = in.byte();
    const size_t shift = layout & 3;
    const uint32_t slot = (layout >> 2) & 7;
    const uint8_t lo_frac = in.byte(), hi_frac = in.byte();
    const uint32_t first = in.u32();
    const uint32_t base = in.byte();

    // The samples, in a heap block of exactly their size; their bytes are the stored samples too.
    const uint8_t *const rest = in.p;
    const size_t rest_size = in.n;
    std::vector<float> parsed;
    if (mode & 16) {
        while (in.n >= 4 && parsed.size() < 2 * kMaxSamples) parsed.push_back(from_bits(in.u32()));
    } else {
        while (in.n >= 1 && parsed.size() < 2 * kMaxSamples) parsed.push_back(palette_value(in.byte()));
    }
    if (parsed.size() % 2) parsed.pop_back();
    const uint32_t n = uint32_t(parsed.size() / 2);
    std::unique_ptr<float[]> samples(new float[2 * size_t(n)]);
    if (n) std::memcpy(samples.get(), parsed.data(), parsed.size() * sizeof(float));
    const uint32_t lo = uint32_t(uint64_t(n) * lo_frac / 255), hi = uint32_t(uint64_t(n) * hi_frac / 255);

    rows_against_scalar(samples.get(), n, first, tsq, shift);
    for (const kernel_row *row : thresh_impl::supported_rows()) {
        thresh_impl::force_row(row);
        exported_kernels(samples.get(), n, lo, hi, slot, base, first, tsq, row->name);
    }
    thresh_impl::force_row(nullptr);
    scanner_against_scalar(samples.get(), n, (uint64_t(first) << 31) + first, tsq, base);
    stored_against_scalar(rest, rest_size, shift, (uint64_t(first) << 31) + first, tsq, base);
    prefix_sums(data, size);
    return 0;
}

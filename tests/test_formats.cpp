// Stored formats through the public API, against the test's own decoding
// (ref::decode) and reference: the datatypes' names, thresh_convert for every
// SigMF complex datatype in both byte orders, and thresh_scan_format,
// thresh_scan_format_bounded and thresh_count_format for every format the
// scanner reads, at several thread counts, with a scanner and without, from
// stored samples at any byte offset, with canaries past every output. Run once
// per forced instruction set.
#include <gtest/gtest.h>
#include <omp.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "canary.h"
#include "fixtures.h"
#include "reference.h"
#include "thresh/thresh.h"

namespace {

constexpr bool kLittle = std::endian::native == std::endian::little;

const ref::stored_type &type_named(const std::string &name) {
    for (const auto &t : ref::stored_types())
        if (name == t.name) return t;
    throw std::invalid_argument("no stored type " + name);
}

// Bits of a float, where a NaN matches any NaN: the rule keeps NaN a NaN
// without saying which (cf32 alone is bit for bit, and checked so below).
bool same_float(float got, float want) {
    return (std::isnan(got) && std::isnan(want)) || ref::bits(got) == ref::bits(want);
}

// ---- Names ---------------------------------------------------------------

// The format the scanner reads each datatype as on this host, or -1.
int expected_format(const std::string &name) {
    if (name == "cu8") return THRESH_CU8;
    if (name == "ci8") return THRESH_CI8;
    if (name == (kLittle ? "ci16_le" : "ci16_be")) return THRESH_CI16;
    if (name == (kLittle ? "cf32_le" : "cf32_be")) return THRESH_CF32;
    return -1;
}

TEST(Datatypes, EveryComplexSigmfNameOnceWithItsSizeAndFormat) {
    std::string all;
    for (int d = 0; d < THRESH_DATATYPE_COUNT; ++d) {
        const auto datatype = thresh_datatype(d);
        const char *name = thresh_datatype_name(datatype);
        ASSERT_NE(name, nullptr) << d;
        SCOPED_TRACE(name);
        EXPECT_EQ(thresh_datatype_from_name(name), d);
        EXPECT_EQ(thresh_datatype_bytes(datatype), 2u * uint32_t(type_named(name).bytes()));
        EXPECT_EQ(thresh_datatype_format(datatype), expected_format(name));
        all += (d ? ", " : "") + std::string(name);
    }
    EXPECT_EQ(all, thresh_datatype_names());
    EXPECT_EQ(size_t(THRESH_DATATYPE_COUNT), ref::stored_types().size());
}

TEST(Datatypes, UnknownAndRealNamesAndValues) {
    const struct {
        const char *name;
        int want;
    } names[] = {
        {"rf32_le", THRESH_DATATYPE_REAL}, {"rf64_be", THRESH_DATATYPE_REAL}, {"ri16_le", THRESH_DATATYPE_REAL},
        {"ri8", THRESH_DATATYPE_REAL},     {"ru8", THRESH_DATATYPE_REAL},     {"ru32_be", THRESH_DATATYPE_REAL},
        {"", THRESH_DATATYPE_UNKNOWN},     {"cf32", THRESH_DATATYPE_UNKNOWN}, {"CF32_LE", THRESH_DATATYPE_UNKNOWN},
        {"ci16_le ", THRESH_DATATYPE_UNKNOWN}, {"cu8_le", THRESH_DATATYPE_UNKNOWN}, {"ci8_be", THRESH_DATATYPE_UNKNOWN},
        {"r", THRESH_DATATYPE_UNKNOWN},    {"rf", THRESH_DATATYPE_UNKNOWN},   {"ci16_l", THRESH_DATATYPE_UNKNOWN},
        {"cf32_lee", THRESH_DATATYPE_UNKNOWN}, {"xf32_le", THRESH_DATATYPE_UNKNOWN}, {"rcu8", THRESH_DATATYPE_UNKNOWN},
    };
    for (const auto &c : names) EXPECT_EQ(thresh_datatype_from_name(c.name), c.want) << '"' << c.name << '"';
    EXPECT_EQ(thresh_datatype_from_name(nullptr), THRESH_DATATYPE_UNKNOWN);

    const unsigned char stored[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (int d : {-1, int(THRESH_DATATYPE_COUNT), 1000, INT32_MIN}) {
        const auto datatype = thresh_datatype(d);
        EXPECT_EQ(thresh_datatype_name(datatype), nullptr) << d;
        EXPECT_EQ(thresh_datatype_bytes(datatype), 0u) << d;
        EXPECT_EQ(thresh_datatype_format(datatype), -1) << d;
        canaried<float> out(8);
        EXPECT_EQ(thresh_convert(datatype, stored, 1, out.data()), THRESH_DATATYPE_UNKNOWN) << d;
        EXPECT_TRUE(out.untouched(0)) << d;
    }
}

// ---- thresh_convert ------------------------------------------------------

// Raw component values (an integer's two's complement, a float's bits) for
// `t`: its extremes, the values where rounding to float is a tie or nearly
// one, and random ones. An odd count of samples, so the tails run.
std::vector<uint64_t> raw_values(const ref::stored_type &t, std::mt19937_64 &rng) {
    std::vector<uint64_t> v;
    const uint64_t mask = t.bits == 64 ? ~uint64_t(0) : (uint64_t(1) << t.bits) - 1;
    auto add_int = [&](int64_t x) { v.push_back(uint64_t(x) & mask); };
    if (t.kind != 'f' && t.bits <= 16) {
        for (uint64_t x = 0; x < (uint64_t(1) << t.bits); x += t.bits == 8 ? 1 : 97) v.push_back(x);
        for (int64_t x : {-32768, -32767, -1, 0, 1, 32767, 32768, 65534, 65535}) add_int(x);
    } else if (t.kind != 'f') {
        // INT32_MIN, INT32_MAX, UINT32_MAX, ties between floats (2^24 + 1 lies
        // halfway) and their neighbours, for signed and unsigned alike.
        for (int64_t x : {int64_t(INT32_MIN), int64_t(INT32_MIN) + 1, int64_t(-1), int64_t(0), int64_t(1),
                          int64_t(INT32_MAX), int64_t(INT32_MAX) - 64, int64_t(INT32_MAX) - 63,
                          int64_t(UINT32_MAX), int64_t(1) << 31, (int64_t(1) << 31) - 1})
            add_int(x);
        for (int64_t base : {int64_t(1) << 24, int64_t(1) << 25, int64_t(3) << 28})
            for (int64_t d = -3; d <= 3; ++d) {
                add_int(base + d);
                add_int(-base + d);
                add_int((int64_t(1) << 31) + (base + d) / 2);  // cu32 whose 2v - (2^32 - 1) is near base
            }
    } else if (t.bits == 32) {
        for (uint64_t bits : {0x7fc00000u, 0x7fa12345u, 0xffc00001u, 0x7f800000u, 0xff800000u, 0x80000000u, 0u, 1u,
                              0x807fffffu, 0x7f7fffffu, 0x3f800000u, 0xbfc00000u})
            v.push_back(bits);
    } else {
        for (double d : {0.0, -0.0, 1.0, 1.0 + 0x1p-24, 1.0 + 0x3p-24, 1.0 + 0x1p-24 + 0x1p-52, 1.0 - 0x1p-25,
                         double(ref::flt_max), double(ref::flt_max) + 0x1p103, double(ref::flt_max) + 0x1p102,
                         0x1p128, -1e300, 1e-300, -1e-300, 0x1p-149, 0x3p-150, 0x1p-150, 0x1p-150 + 0x1p-200,
                         HUGE_VAL, -HUGE_VAL, std::nan(""), -0.7071067811865476})
            v.push_back(std::bit_cast<uint64_t>(d));
    }
    for (int i = 0; i < 301; ++i) {
        if (t.kind == 'f' && t.bits == 64)
            v.push_back(std::bit_cast<uint64_t>(std::uniform_real_distribution<double>(-2, 2)(rng)));
        else if (t.kind == 'f')
            v.push_back(std::bit_cast<uint32_t>(std::uniform_real_distribution<float>(-2, 2)(rng)));
        else
            v.push_back(rng() & mask);
    }
    if (v.size() % 4 != 2) v.resize(v.size() + (6 - v.size() % 4) % 4, v[5]);  // odd n = v.size() / 2
    return v;
}

// The decoding the scans and conversions are checked against, checked itself
// on cf64 cases worked out by hand: round up, down, ties to even, overflow to
// infinity, subnormals and underflow to zero.
TEST(Convert, TheReferenceRoundsDoublesAsWorkedOutByHand) {
    const struct {
        double in;
        float want;
    } cases[] = {
        {1.0 + 0x1p-24, 1.0f},                       // tie, to the even 1
        {1.0 + 0x3p-24, 1.0f + 0x1p-22f},            // tie, to the even neighbour above
        {1.0 + 0x1p-24 + 0x1p-52, 1.0f + 0x1p-23f},  // just past the tie: up
        {1.0 - 0x1p-25, 1.0f},                       // tie below 1, to the even 1
        {double(ref::flt_max) + 0x1p103, ref::inf},  // halfway to 2^128: to infinity
        {double(ref::flt_max) + 0x1p102, ref::flt_max},
        {-1e300, -ref::inf},
        {0x3p-150, 0x1p-148f},  // subnormal tie, to even
        {0x1p-150, 0.0f},       // halfway to the smallest subnormal: to even zero
        {0x1p-150 + 0x1p-200, 0x1p-149f},
        {-1e-300, -0.0f},
    };
    const ref::stored_type &t = type_named("cf64_le");
    for (const auto &c : cases) {
        unsigned char b[8];
        ref::encode(t, std::bit_cast<uint64_t>(c.in), b);
        EXPECT_EQ(ref::bits(ref::decode(t, b)), ref::bits(c.want)) << c.in;
    }
}

TEST(Convert, EveryDatatypeInBothByteOrdersAtAnyAlignment) {
    std::mt19937_64 rng(26);
    for (int d = 0; d < THRESH_DATATYPE_COUNT; ++d) {
        const char *name = thresh_datatype_name(thresh_datatype(d));
        const ref::stored_type &t = type_named(name);
        const std::vector<uint64_t> raw = raw_values(t, rng);
        const size_t n = raw.size() / 2;
        for (size_t shift : {0, 1, 2, 3, 5, 7}) {
            SCOPED_TRACE(testing::Message() << name << " n=" << n << " shift=" << shift);
            std::vector<unsigned char> stored(raw.size() * t.bytes() + 8);
            for (size_t i = 0; i < raw.size(); ++i) ref::encode(t, raw[i], stored.data() + shift + i * t.bytes());
            canaried<float> out(2 * n + 8);
            ASSERT_EQ(thresh_convert(thresh_datatype(d), stored.data() + shift, n, out.data()), 0);
            for (size_t i = 0; i < 2 * n; ++i) {
                const float want = ref::decode(t, stored.data() + shift + i * t.bytes());
                if (t.kind == 'f' && t.bits == 32)
                    ASSERT_EQ(ref::bits(out[i]), ref::bits(want)) << "component " << i << " bit for bit";
                else
                    ASSERT_TRUE(same_float(out[i], want)) << "component " << i << ": " << out[i] << " for " << want;
            }
            EXPECT_TRUE(out.untouched(2 * n));
        }
        EXPECT_EQ(thresh_convert(thresh_datatype(d), nullptr, 0, nullptr), 0);
    }
}

// ---- Scanning stored formats ----------------------------------------------

// The longest scan: two windows of a two-thread team and more of one thread.
constexpr size_t kLong = (size_t(1) << 20) + (size_t(1) << 19) + 7;
constexpr size_t kLoudFrom = (size_t(1) << 19) - 1000, kLoudTo = kLoudFrom + 3 * THRESH_CHUNK_LEN;

struct case_format {
    thresh_format format;
    const char *type;             // its stored type on this host
    std::vector<float> thresholds;
};

std::vector<case_format> formats() {
    return {{THRESH_CU8, "cu8", {0.5f, 0.f, ref::nan, 1.5f}},
            {THRESH_CI8, "ci8", {0.5f, 0.f, ref::nan, 1.5f}},
            {THRESH_CI16, kLittle ? "ci16_le" : "ci16_be", {0.5f, 0.3f, 0.f, ref::nan}},
            {THRESH_CF32, kLittle ? "cf32_le" : "cf32_be", {1.5f, 0.f}}};
}

// For ci16: the samples (a, b - 1), (a, b), (a, b + 1) for which (a, b) is
// the first kept with its x at `a`, for several a and each threshold, signs
// flipped too: one unit either side of the threshold, ties included.
std::vector<std::pair<int, int>> ci16_boundaries(const std::vector<float> &thresholds) {
    std::vector<std::pair<int, int>> pairs;
    std::mt19937 rng(3);
    std::vector<int> xs = {0, 1, -1, 100, 5000, -9830, 9831, 16383, 16384, -16384, 16385, 32767, -32768};
    for (int i = 0; i < 40; ++i) xs.push_back(int(rng() % 65536) - 32768);
    for (float threshold : thresholds) {
        const float tsq = threshold * threshold;
        if (!(tsq > 0)) continue;
        for (int a : xs) {
            auto kept = [&](int b) { return ref::kept(float(a) * 0x1p-15f, float(b) * 0x1p-15f, tsq); };
            if (kept(0) || !kept(32767)) continue;
            int lo = 0, hi = 32767;  // not kept at lo, kept at hi
            while (hi - lo > 1) (kept((lo + hi) / 2) ? hi : lo) = (lo + hi) / 2;
            for (int b : {hi - 1, hi, hi + 1})
                if (b <= 32767) pairs.insert(pairs.end(), {{a, b}, {-b, a}, {a, -b}});
        }
    }
    return pairs;
}

// kLong samples stored as `t`: first every pair of values (8-bit types), the
// pairs at each threshold's boundary and the extremes (ci16), or adversarial
// floats (cf32); then quiet noise with loud samples scattered, short bursts of
// loud ones (words of marks holding several in otherwise sparse tiles), and a
// loud stretch across the end of a one-thread share, so a share's staging fills.
std::vector<unsigned char> stored_samples(const case_format &c, const ref::stored_type &t) {
    std::vector<unsigned char> s(2 * kLong * t.bytes());
    auto put = [&](size_t j, int64_t x, int64_t y) {
        const uint64_t mask = (uint64_t(1) << t.bits) - 1;
        ref::encode(t, uint64_t(x) & mask, s.data() + 2 * j * t.bytes());
        ref::encode(t, uint64_t(y) & mask, s.data() + (2 * j + 1) * t.bytes());
    };
    if (t.kind == 'f') {
        const auto floats = ref::adversarial_block(kLong, 1.5f, 0.01, 42, 2048);
        for (size_t i = 0; i < floats.size(); ++i) ref::encode(t, ref::bits(floats[i]), s.data() + 4 * i);
        for (size_t j = kLoudFrom; j < kLoudTo; ++j) ref::encode(t, ref::bits(9.f), s.data() + 8 * j);
        return s;
    }
    std::mt19937_64 rng(7);
    const int64_t full = int64_t(1) << (t.bits - 1), zero = t.kind == 'u' ? full : 0;
    std::uniform_int_distribution<int64_t> quiet(zero - full / 4, zero + full / 4), any(zero - full, zero + full - 1);
    std::bernoulli_distribution loud(0.01), bursts(0.0001);
    std::uniform_int_distribution<int> burst_len(3, 40);
    size_t j = 0;
    if (t.bits == 8) {
        for (int64_t x = 0; x < 256; ++x)
            for (int64_t y = 0; y < 256; ++y) put(j++, x, y);
    } else {
        for (auto [a, b] : ci16_boundaries(c.thresholds)) put(j++, a, b);
        for (int64_t x : {-32768, 32767, 0, -1, 1})
            for (int64_t y : {-32768, 32767, 0, -1, 1}) put(j++, x, y);
    }
    for (int burst = 0; j < kLong; ++j) {
        if (burst == 0 && bursts(rng)) burst = burst_len(rng);
        if ((j >= kLoudFrom && j < kLoudTo) || (burst > 0 && burst--))
            put(j, zero - full, zero + full - 1);
        else if (loud(rng))
            put(j, any(rng), any(rng));
        else
            put(j, quiet(rng), quiet(rng));
    }
    return s;
}

// A format's stored samples and their decoding, made once per process.
struct recording {
    const ref::stored_type &type;
    std::vector<unsigned char> stored;
    std::vector<float> decoded;
};

const recording &recording_of(const case_format &c) {
    static std::map<int, std::unique_ptr<recording>> made;
    auto &r = made[c.format];
    if (!r) {
        const ref::stored_type &t = type_named(c.type);
        std::vector<unsigned char> stored = stored_samples(c, t);
        std::vector<float> decoded = ref::decode_all(t, stored.data(), kLong);
        r.reset(new recording{t, std::move(stored), std::move(decoded)});
    }
    return *r;
}

// The reference over the whole stored stream, numbered from 0: every shorter
// scan's result is its prefix below n, numbered on from `first`.
struct expected {
    std::vector<float> values;
    std::vector<uint64_t> indices;

    expected prefix(uint64_t n, uint64_t first) const {
        expected e;
        for (size_t m = 0; m < indices.size() && indices[m] < n; ++m) {
            e.values.insert(e.values.end(), {values[2 * m], values[2 * m + 1]});
            e.indices.push_back(first + indices[m]);
        }
        return e;
    }
};

expected reference(const std::vector<float> &decoded, float threshold) {
    const float tsq = threshold * threshold;
    expected e;
    for (size_t k = 0; k < decoded.size() / 2; ++k)
        if (ref::kept(decoded[2 * k], decoded[2 * k + 1], tsq)) {
            e.values.insert(e.values.end(), {decoded[2 * k], decoded[2 * k + 1]});
            e.indices.push_back(k);
        }
    return e;
}

// One scan against `want`: count, bytes, canaries past both outputs, and the count alone.
// The outputs have the room the contract asks for (every sample kept), all of it
// canaries past the kept ones: a scan that keeps too many fails here instead of
// writing over the heap.
void expect_scan(thresh_scanner *scanner, const void *stored, uint64_t n, uint64_t first, thresh_format format,
                 float threshold, const expected &want) {
    canaried<float> values(2 * n + 16);
    canaried<uint64_t> indices(n + 8);
    const uint64_t got = thresh_scan_format(scanner, stored, n, first, format, threshold, values.data(),
                                            indices.data());
    ASSERT_EQ(got, want.indices.size());
    EXPECT_TRUE(same_bytes(values.data(), want.values));
    EXPECT_TRUE(same_bytes(indices.data(), want.indices));
    EXPECT_TRUE(values.untouched(want.values.size())) << "wrote past the kept values";
    EXPECT_TRUE(indices.untouched(want.indices.size())) << "wrote past the kept indices";
    EXPECT_EQ(thresh_count_format(stored, n, format, threshold), want.indices.size());
}

// One bounded scan with room for `capacity`: the full count returned, the
// first `capacity` results of `want` written, canaries past both.
void expect_bounded(thresh_scanner *scanner, const void *stored, uint64_t n, uint64_t first, thresh_format format,
                    float threshold, uint64_t capacity, const expected &want) {
    canaried<float> values(2 * capacity + 16);
    canaried<uint64_t> indices(capacity + 8);
    ASSERT_EQ(thresh_scan_format_bounded(scanner, stored, n, first, format, threshold, capacity, values.data(),
                                         indices.data()),
              want.indices.size());
    EXPECT_EQ(std::memcmp(values.data(), want.values.data(), 2 * capacity * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(indices.data(), want.indices.data(), capacity * sizeof(uint64_t)), 0);
    EXPECT_TRUE(values.untouched(2 * capacity));
    EXPECT_TRUE(indices.untouched(capacity));
}

class FormatScan : public TeamTest {};

TEST_P(FormatScan, LengthsOffsetsAndNumberingMatchTheDecodedReference) {
    // The scanner is made before the team size changes, so it also has to grow.
    const scanner_ptr scanner = scanner_made_for_one(GetParam());
    ASSERT_NE(scanner, nullptr);

    const uint64_t lengths[] = {0,    1,    2,    3,    31,   2047, 2048, 2049, 6145, THRESH_CHUNK_LEN - 1,
                                THRESH_CHUNK_LEN + 1, (uint64_t(1) << 19) + 3, kLong};
    const uint64_t firsts[] = {0, (uint64_t(1) << 32) - 1000, ~uint64_t(0) - 5};  // the last wraps past 2^64
    for (const case_format &c : formats()) {
        const recording &r = recording_of(c);
        const ref::stored_type &t = r.type;
        const std::vector<unsigned char> &stored = r.stored;
        // Any byte offset for integers; a float's alignment for cf32.
        const std::vector<size_t> shifts = t.kind == 'f' ? std::vector<size_t>{0, 4} : std::vector<size_t>{0, 3};
        for (size_t shift : shifts) {
            std::vector<unsigned char> buffer(shift);  // operator new aligns the start for any type
            buffer.insert(buffer.end(), stored.begin(), stored.end());
            const unsigned char *at = buffer.data() + shift;
            for (float threshold : c.thresholds) {
                // The first threshold is the format's hard case; the others (keeping
                // every sample or none) at one offset and two lengths.
                if (threshold != c.thresholds[0] && shift != shifts.back()) continue;
                const expected all = reference(r.decoded, threshold);
                for (size_t i = 0; i < std::size(lengths); ++i) {
                    const uint64_t n = lengths[i], first = firsts[(i + shift) % 3];
                    if (threshold != c.thresholds[0] && n != 2049 && n != kLong) continue;
                    const expected want = all.prefix(n, first);
                    for (thresh_scanner *with : {scanner.get(), static_cast<thresh_scanner *>(nullptr)}) {
                        SCOPED_TRACE(testing::Message() << c.type << " threshold=" << threshold << " n=" << n
                                                        << " shift=" << shift << " first=" << first
                                                        << (with ? " scanner" : " no scanner"));
                        expect_scan(with, at, n, first, c.format, threshold, want);
                    }
                }
            }
        }
    }
}

// The oracle as the library's users would phrase it: converting the whole
// recording with thresh_convert and scanning the floats gives the same bytes.
TEST_P(FormatScan, SameBytesAsConvertingTheWholeRecordingFirst) {
    const scanner_ptr scanner(thresh_scanner_new());
    ASSERT_NE(scanner, nullptr);
    std::vector<float> converted(2 * kLong), want_v(2 * kLong), got_v(2 * kLong);
    std::vector<uint64_t> want_i(kLong), got_i(kLong);
    for (const case_format &c : formats()) {
        const std::vector<unsigned char> &stored = recording_of(c).stored;
        const int datatype = thresh_datatype_from_name(c.type);
        ASSERT_GE(datatype, 0);
        ASSERT_EQ(thresh_datatype_format(thresh_datatype(datatype)), c.format);
        ASSERT_EQ(thresh_convert(thresh_datatype(datatype), stored.data(), kLong, converted.data()), 0);
        for (float threshold : c.thresholds) {
            SCOPED_TRACE(testing::Message() << c.type << " threshold=" << threshold);
            const uint64_t want = thresh_scan(nullptr, converted.data(), kLong, 9, threshold, want_v.data(),
                                              want_i.data());
            ASSERT_EQ(thresh_scan_format(scanner.get(), stored.data(), kLong, 9, c.format, threshold, got_v.data(),
                                         got_i.data()),
                      want);
            EXPECT_EQ(std::memcmp(got_v.data(), want_v.data(), 2 * want * sizeof(float)), 0);
            EXPECT_EQ(std::memcmp(got_i.data(), want_i.data(), want * sizeof(uint64_t)), 0);
        }
    }
}

// thresh_scan_format_bounded: the first `capacity` kept samples exactly,
// nothing past them, and the whole count returned.
TEST_P(FormatScan, BoundedScanWritesTheFirstCapacityKept) {
    const scanner_ptr scanner(thresh_scanner_new());
    ASSERT_NE(scanner, nullptr);
    for (const case_format &c : formats()) {
        const recording &r = recording_of(c);
        const std::vector<unsigned char> &stored = r.stored;
        const expected all = reference(r.decoded, c.thresholds[0]).prefix(kLong, 3);
        const uint64_t kept = all.indices.size();
        for (uint64_t capacity : {uint64_t(0), uint64_t(1), kept / 3, kept - 1, kept}) {
            for (thresh_scanner *with : {scanner.get(), static_cast<thresh_scanner *>(nullptr)}) {
                SCOPED_TRACE(testing::Message() << c.type << " capacity=" << capacity << (with ? " scanner" : ""));
                expect_bounded(with, stored.data(), kLong, 3, c.format, c.thresholds[0], capacity, all);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, FormatScan, ::testing::ValuesIn(kThreads));

// Scans long enough that the output goes out with streaming stores: each
// stored recording three times over, whole and bounded, with canaries.
TEST_P(FormatScan, LongScansMatchTheReferenceWholeAndBounded) {
    const scanner_ptr scanner(thresh_scanner_new());
    ASSERT_NE(scanner, nullptr);
    constexpr int copies = 3;  // 4.7 million samples
    const uint64_t first = (uint64_t(1) << 32) - 77;
    for (const case_format &c : formats()) {
        if (c.format == THRESH_CF32) continue;  // thresh_scan's own suite streams cf32
        const recording &r = recording_of(c);
        std::vector<unsigned char> stored;
        for (int i = 0; i < copies; ++i) stored.insert(stored.end(), r.stored.begin(), r.stored.end());
        const expected once = reference(r.decoded, c.thresholds[0]);
        expected all;
        for (int i = 0; i < copies; ++i)
            for (size_t m = 0; m < once.indices.size(); ++m) {
                all.values.insert(all.values.end(), {once.values[2 * m], once.values[2 * m + 1]});
                all.indices.push_back(first + i * kLong + once.indices[m]);
            }
        const uint64_t n = copies * kLong, kept = all.indices.size();
        SCOPED_TRACE(testing::Message() << c.type << " n=" << n);
        expect_scan(scanner.get(), stored.data(), n, first, c.format, c.thresholds[0], all);
        for (uint64_t capacity : {kept / 3, kept - 1}) {
            SCOPED_TRACE(testing::Message() << "capacity=" << capacity);
            expect_bounded(scanner.get(), stored.data(), n, first, c.format, c.thresholds[0], capacity, all);
        }
    }
}

TEST(FormatScanErrors, AValueThatIsNoFormatReadsAndWritesNothing) {
    const scanner_ptr scanner(thresh_scanner_new());
    const unsigned char stored[8] = {255, 255, 255, 255, 255, 255, 255, 255};
    for (int f : {-1, 4, 1000}) {
        const auto format = thresh_format(f);
        canaried<float> values(16);
        canaried<uint64_t> indices(8);
        for (thresh_scanner *with : {scanner.get(), static_cast<thresh_scanner *>(nullptr)}) {
            EXPECT_EQ(thresh_scan_format(with, stored, 4, 0, format, 0.f, values.data(), indices.data()),
                      THRESH_BAD_FORMAT);
            EXPECT_EQ(thresh_scan_format_bounded(with, stored, 4, 0, format, 0.f, 4, values.data(), indices.data()),
                      THRESH_BAD_FORMAT);
        }
        EXPECT_EQ(thresh_count_format(stored, 4, format, 0.f), THRESH_BAD_FORMAT);
        EXPECT_TRUE(values.untouched(0));
        EXPECT_TRUE(indices.untouched(0));
    }
}

}  // namespace

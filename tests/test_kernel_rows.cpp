// Every kernel row of this build against the scalar row, white box (rows this
// machine cannot run report skipped):
// every length from 0 to two groups of the widest row plus one, unaligned
// inputs and outputs, and canaries right after the last written position;
// and every row the CPU has over 2^32 - 8 samples, where a loop bound that
// wraps at 2^32 would never end.
#include <gtest/gtest.h>

#ifdef __linux__
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "canary.h"
#include "kernels/dispatch.h"
#include "reference.h"
#include "thresh/thresh.h"

namespace {

using thresh_impl::kernel_row;

const float kThreshSq[] = {2.25f, 0.f, -0.f, -1.f, ref::inf, ref::nan, ref::denorm_min, 1.0f};

bool supported(const kernel_row *row) {
    for (const kernel_row *r : thresh_impl::supported_rows())
        if (r == row) return true;
    return false;
}

// The long ranges the tests below run: one per density, and one whose density
// changes every 2048 samples, so the packing's mode (which follows the density
// of the last few hundred samples) switches back and forth along it.
std::vector<std::vector<float>> long_ranges(std::initializer_list<double> densities) {
    constexpr size_t n = 20011;
    std::vector<std::vector<float>> longs;
    for (double strong : densities) longs.push_back(ref::adversarial_block(n, 1.5f, strong, 9));
    std::vector<float> banded;
    const double bands[] = {0.05, 0.6, 0.0, 1.0, 0.3, 0.45, 0.1, 0.9, 0.35, 0.5};
    for (size_t b = 0; banded.size() < 2 * n; ++b) {
        const auto part = ref::adversarial_block(2048, 1.5f, bands[b % std::size(bands)], 11 + b);
        banded.insert(banded.end(), part.begin(), part.end());
    }
    banded.resize(2 * n);
    longs.push_back(std::move(banded));
    return longs;
}

class KernelRows : public ::testing::TestWithParam<const kernel_row *> {
  protected:
    void SetUp() override {
        if (!supported(GetParam())) GTEST_SKIP() << GetParam()->name << ": this machine cannot run the row";
    }
};

TEST_P(KernelRows, EveryLengthAndMisalignmentMatchesScalar) {
    const kernel_row &row = *GetParam();
    const kernel_row &scalar = thresh_impl::scalar_row;
    const auto block = ref::adversarial_block(4096, 1.5f, 0.3, 3, 97);
    constexpr uint32_t kMaxLen = 2 * 64 + 1;  // two groups of the widest loop, plus one
    for (float tsq : kThreshSq) {
        for (uint32_t len = 0; len <= kMaxLen; ++len) {
            for (uint32_t in_shift : {0u, 1u, 3u}) {      // samples: misaligned by 8 and 24 bytes
                for (uint32_t out_shift : {0u, 1u, 5u}) {  // outputs likewise
                    SCOPED_TRACE(testing::Message() << row.name << " thresh_sq=" << tsq << " len=" << len
                                                    << " in+" << in_shift << " out+" << out_shift);
                    // Vary the data with the length so that every phase sees kept samples.
                    const float *s = block.data() + 2 * (in_shift + 7 * len);
                    ASSERT_EQ(row.count(s, len, tsq), scalar.count(s, len, tsq));

                    std::vector<float> want_v(2 * len);
                    std::vector<uint32_t> want_i(len);
                    const uint32_t want = scalar.compact(s, len, 0xfffffff0u, tsq, want_v.data(), want_i.data());
                    canaried<float> got_v(2 * (len + out_shift) + 4);
                    canaried<uint32_t> got_i(len + out_shift + 2);
                    const uint32_t got = row.compact(s, len, 0xfffffff0u, tsq, got_v.data() + 2 * out_shift,
                                                     got_i.data() + out_shift);
                    ASSERT_EQ(got, want);
                    want_v.resize(2 * want);
                    want_i.resize(want);
                    EXPECT_TRUE(same_bytes(got_v.data() + 2 * out_shift, want_v));
                    EXPECT_TRUE(same_bytes(got_i.data() + out_shift, want_i));
                    EXPECT_TRUE(got_v.untouched(0, 2 * out_shift));
                    EXPECT_TRUE(got_i.untouched(0, out_shift));
                    EXPECT_TRUE(got_v.untouched(2 * (out_shift + got)));
                    EXPECT_TRUE(got_i.untouched(out_shift + got));
                }
            }
        }
    }
}

// Long ranges with every density, so the SIMD rows' staging and skipping paths
// (flushes, empty groups, full groups) all run.
TEST_P(KernelRows, DensitiesMatchScalar) {
    const kernel_row &row = *GetParam();
    const kernel_row &scalar = thresh_impl::scalar_row;
    const auto longs = long_ranges({0.0, 0.001, 0.05, 0.5, 1.0});
    for (size_t b = 0; b < longs.size(); ++b) {
        const auto &block = longs[b];
        const uint32_t n = uint32_t(block.size() / 2);
        SCOPED_TRACE(testing::Message() << row.name << " long range " << b);
        ASSERT_EQ(row.count(block.data(), n, 2.25f), scalar.count(block.data(), n, 2.25f));
        std::vector<float> want_v(2 * n), got_v(2 * n + 2, -1.f);
        std::vector<uint32_t> want_i(n), got_i(n + 1, 7);
        const uint32_t want = scalar.compact(block.data(), n, 5, 2.25f, want_v.data(), want_i.data());
        ASSERT_EQ(row.compact(block.data(), n, 5, 2.25f, got_v.data(), got_i.data()), want);
        EXPECT_EQ(0, std::memcmp(got_v.data(), want_v.data(), 2 * want * sizeof(float)));
        EXPECT_EQ(0, std::memcmp(got_i.data(), want_i.data(), want * sizeof(uint32_t)));
        EXPECT_EQ(got_v[2 * want], -1.f);
        EXPECT_EQ(got_i[want], 7u);
    }
}

// compact_within, with and without asking for the samples ahead, with room for
// the whole range, for exactly the kept count and (rows with a compact_room)
// for half of it: the kept samples below the room match scalar, canaries from
// the room on stay (garbage below the room is allowed), on short ranges of
// every length and long ones of every density (so the rows' direct stores, the
// switch to staging near the end of the room and the tail all run).
TEST_P(KernelRows, CompactWithinMatchesScalarAndStaysInRoom) {
    const kernel_row &row = *GetParam();
    const kernel_row &scalar = thresh_impl::scalar_row;
    const auto shortb = ref::adversarial_block(4096, 1.5f, 0.3, 3, 97);
    struct range {
        const float *s;
        uint32_t len;
    };
    std::vector<range> ranges;
    for (uint32_t len = 0; len <= 2 * 64 + 1; ++len) ranges.push_back({shortb.data() + 2 * (1 + 7 * len), len});
    const auto longs = long_ranges({0.001, 0.05, 0.2, 0.5, 1.0});
    for (const auto &b : longs) ranges.push_back({b.data(), uint32_t(b.size() / 2)});
    for (float tsq : kThreshSq) {
        for (const range &r : ranges) {
            std::vector<float> want_v(2 * r.len);
            std::vector<uint32_t> want_i(r.len);
            const uint32_t want = scalar.compact(r.s, r.len, 0xffffff00u, tsq, want_v.data(), want_i.data());
            for (const bool from_memory : {false, true}) {
                for (uint32_t room : {r.len, want, want / 2}) {
                    if (room < want && !row.compact_room) continue;  // only a row's own compact_room stops at room
                    SCOPED_TRACE(testing::Message() << row.name << " thresh_sq=" << tsq << " len=" << r.len
                                                    << " room=" << room << " from_memory=" << from_memory);
                    const uint32_t out_shift = 1;  // outputs misaligned by 8 and 4 bytes
                    canaried<float> got_v(2 * (room + out_shift) + 4);
                    canaried<uint32_t> got_i(room + out_shift + 2);
                    const uint32_t got = thresh_impl::compact_within(row, r.s, r.len, 0xffffff00u, tsq,
                                                                     got_v.data() + 2 * out_shift,
                                                                     got_i.data() + out_shift, room, from_memory);
                    ASSERT_EQ(got, std::min(want, room));
                    EXPECT_TRUE(same_bytes(got_v.data() + 2 * out_shift,
                                           std::vector<float>(want_v.begin(), want_v.begin() + 2 * got)));
                    EXPECT_TRUE(same_bytes(got_i.data() + out_shift,
                                           std::vector<uint32_t>(want_i.begin(), want_i.begin() + got)));
                    EXPECT_TRUE(got_v.untouched(0, 2 * out_shift));
                    EXPECT_TRUE(got_i.untouched(0, out_shift));
                    EXPECT_TRUE(got_v.untouched(2 * (out_shift + room)));
                    EXPECT_TRUE(got_i.untouched(out_shift + room));
                }
            }
        }
    }
}

// count_marked: the count, and one bit per sample from the independent
// reference (bits past the range zero, no word past the last one written), on
// short ranges of every length and misalignment and long ones of every density.
// compact_marked: exactly the samples that arbitrary marks name (it must not test
// again), with the room the marks' count, the range and half the count.
TEST_P(KernelRows, MarkedCountAndCompactionMatchTheReference) {
    const kernel_row &row = *GetParam();
    const auto shortb = ref::adversarial_block(4096, 1.5f, 0.3, 3, 97);
    struct range {
        const float *s;
        uint32_t len;
    };
    std::vector<range> ranges;
    for (uint32_t len = 0; len <= 2 * 64 + 1; ++len)
        for (uint32_t in_shift : {0u, 3u}) ranges.push_back({shortb.data() + 2 * (in_shift + 7 * len), len});
    const auto longs = long_ranges({0.0, 0.001, 0.05, 0.2, 0.5, 1.0});
    for (const auto &b : longs) ranges.push_back({b.data(), uint32_t(b.size() / 2)});
    std::mt19937 rng(5);
    for (float tsq : kThreshSq) {
        for (const range &r : ranges) {
            SCOPED_TRACE(testing::Message() << row.name << " thresh_sq=" << tsq << " len=" << r.len);
            const uint32_t words = (r.len + 31) / 32;
            std::vector<uint32_t> want_marks(words, 0);
            uint32_t want = 0;
            for (uint32_t k = 0; k < r.len; ++k)
                if (ref::kept(r.s[2 * k], r.s[2 * k + 1], tsq)) {
                    want_marks[k / 32] |= 1u << (k % 32);
                    ++want;
                }
            canaried<uint32_t> marks(words + 1);
            ASSERT_EQ(row.count_marked(r.s, r.len, tsq, marks.data()), want);
            EXPECT_TRUE(same_bytes(marks.data(), want_marks));
            EXPECT_TRUE(marks.untouched(words));

            // Marks of our own: every other bit flipped at random, so kept and
            // dropped samples alike are named.
            std::vector<uint32_t> named(want_marks);
            for (uint32_t &w : named) w ^= uint32_t(rng()) & 0x55555555u;
            if (r.len % 32) named.back() &= (1u << (r.len % 32)) - 1;
            ref::result picked;
            for (uint32_t k = 0; k < r.len; ++k)
                if (named[k / 32] >> (k % 32) & 1) {
                    picked.values.insert(picked.values.end(), {r.s[2 * k], r.s[2 * k + 1]});
                    picked.indices.push_back(0xffffff00u + k);
                }
            const uint32_t total = uint32_t(picked.indices.size());
            for (uint32_t room : {total, r.len, total / 2}) {
                SCOPED_TRACE(testing::Message() << "room=" << room);
                const uint32_t out_shift = 1;  // outputs misaligned by 8 and 4 bytes
                canaried<float> got_v(2 * (room + out_shift) + 4);
                canaried<uint32_t> got_i(room + out_shift + 2);
                const uint32_t got = row.compact_marked(r.s, r.len, 0xffffff00u, named.data(),
                                                        got_v.data() + 2 * out_shift, got_i.data() + out_shift, room);
                ASSERT_EQ(got, std::min(total, room));
                EXPECT_TRUE(same_bytes(got_v.data() + 2 * out_shift,
                                       std::vector<float>(picked.values.begin(), picked.values.begin() + 2 * got)));
                EXPECT_TRUE(same_bytes(got_i.data() + out_shift,
                                       std::vector<uint32_t>(picked.indices.begin(), picked.indices.begin() + got)));
                EXPECT_TRUE(got_v.untouched(0, 2 * out_shift));
                EXPECT_TRUE(got_i.untouched(0, out_shift));
                EXPECT_TRUE(got_v.untouched(2 * (out_shift + room)));
                EXPECT_TRUE(got_i.untouched(out_shift + room));
            }
        }
    }
}

// The stored formats' kernels of a row, with the test's own description of
// the stored type (ref::stored_types).
struct stored_format {
    const char *type;
    const thresh_impl::stored_kernels *kernel_row::*kernels;
};
const stored_format kStored[] = {
    {"cu8", &kernel_row::cu8},
    {"ci8", &kernel_row::ci8},
    {std::endian::native == std::endian::little ? "ci16_le" : "ci16_be", &kernel_row::ci16},
};

const ref::stored_type &stored_type(const char *name) {
    for (const auto &t : ref::stored_types())
        if (std::strcmp(t.name, name) == 0) return t;
    throw std::invalid_argument(name);
}

// Stored samples of a type: every pair of values for 8-bit types; for ci16
// every pair of its extremes and their neighbours, then random pairs. 65,536
// samples, then 8 bytes of slack for offsets.
std::vector<unsigned char> every_pair(const ref::stored_type &t) {
    const size_t n = 65536;
    std::vector<unsigned char> s(2 * n * t.bytes() + 8);
    std::mt19937 rng(23);
    const uint64_t edges[] = {0x8000, 0x8001, 0xc000, 0xffff, 0, 1, 0x3fff, 0x4000, 0x4001, 0x7ffe, 0x7fff};
    for (size_t j = 0; j < n; ++j) {
        uint64_t x = j >> 8, y = j & 255;
        if (t.bits == 16) {
            const size_t e = std::size(edges);
            x = j < e * e ? edges[j / e] : rng() & 0xffff;
            y = j < e * e ? edges[j % e] : rng() & 0xffff;
        }
        ref::encode(t, x, s.data() + 2 * j * t.bytes());
        ref::encode(t, y, s.data() + (2 * j + 1) * t.bytes());
    }
    return s;
}

// The converters: each row's against the scalar twin, and the scalar twin
// against the rule decoded independently (ref::decode), on every value of the
// type (all of int16's), every component count from 0 to two loops of the
// widest row plus a few, stored samples at every byte offset (no alignment is
// needed), and canaries right after the output.
TEST_P(KernelRows, ConvertersMatchScalarAndTheRule) {
    const kernel_row &row = *GetParam();
    std::mt19937 rng(17);
    for (const stored_format &f : kStored) {
        const ref::stored_type &type = stored_type(f.type);
        const auto convert = (row.*f.kernels)->convert;
        const auto scalar = (thresh_impl::scalar_row.*f.kernels)->convert;
        ASSERT_NE(convert, nullptr) << f.type;
        // Every value of the type in turn, then random bytes.
        const uint32_t values = 1u << type.bits;
        std::vector<unsigned char> stored((values + 4096) * type.bytes() + 8);
        for (uint32_t v = 0; v < values; ++v) ref::encode(type, v, stored.data() + v * type.bytes());
        for (size_t b = values * type.bytes(); b < stored.size(); ++b) stored[b] = static_cast<unsigned char>(rng());

        SCOPED_TRACE(testing::Message() << row.name << " " << f.type);
        const uint32_t every = values / 2 + 1024;  // samples over every value and some random ones
        canaried<float> whole(2 * every + 4);
        convert(stored.data(), every, whole.data());
        EXPECT_TRUE(whole.untouched(2 * every));
        for (uint32_t i = 0; i < 2 * every; ++i)
            ASSERT_EQ(ref::bits(whole[i]), ref::bits(ref::decode(type, stored.data() + i * type.bytes())))
                << "component " << i;

        for (uint32_t len = 0; len <= 2 * 64 + 5; ++len) {
            for (uint32_t shift = 0; shift < 4; ++shift) {  // byte offsets of the stored samples
                SCOPED_TRACE(testing::Message() << "len=" << len << " shift=" << shift);
                const unsigned char *at = stored.data() + shift + 37 * len * type.bytes() % (values * type.bytes());
                std::vector<float> want(2 * len);
                scalar(at, len, want.data());
                canaried<float> got(2 * len + 4);
                convert(at, len, got.data());
                EXPECT_TRUE(same_bytes(got.data(), want));
                EXPECT_TRUE(got.untouched(2 * len));
            }
        }
    }
}

// The stored formats' marking, which the SIMD rows do in integers: each row's
// count and marks against the reference on the decoded samples (and so the
// scalar twin's), on every pair of 8-bit values and ci16's extremes, at
// squared thresholds equal to sums present in the data (ties, which strict >
// drops), one float either side of them, and the special ones; then every
// length up to two words and a few at every byte offset, against the scalar
// twin, with a canary after the marks.
TEST_P(KernelRows, StoredMarksMatchTheReferenceAndScalar) {
    const kernel_row &row = *GetParam();
    std::mt19937 rng(19);
    for (const stored_format &f : kStored) {
        const ref::stored_type &type = stored_type(f.type);
        const auto count_marked = (row.*f.kernels)->count_marked;
        const auto scalar = (thresh_impl::scalar_row.*f.kernels)->count_marked;
        ASSERT_NE(count_marked, nullptr) << f.type;
        const std::vector<unsigned char> stored = every_pair(type);
        const uint32_t n = 65536;
        const std::vector<float> decoded = ref::decode_all(type, stored.data(), n);

        std::vector<float> thresholds(std::begin(kThreshSq), std::end(kThreshSq));
        for (int i = 0; i < 60; ++i) {
            const uint32_t k = rng() % n;
            const float x = decoded[2 * k], y = decoded[2 * k + 1];
            const float sum = static_cast<float>(double(static_cast<float>(double(x) * x)) +
                                                 double(static_cast<float>(double(y) * y)));
            thresholds.insert(thresholds.end(), {sum, std::nextafter(sum, 0.f), std::nextafter(sum, 4.f)});
        }
        for (float tsq : thresholds) {
            SCOPED_TRACE(testing::Message() << row.name << " " << f.type << " thresh_sq=" << tsq);
            std::vector<uint32_t> want(n / 32, 0);
            uint32_t kept = 0;
            for (uint32_t k = 0; k < n; ++k)
                if (ref::kept(decoded[2 * k], decoded[2 * k + 1], tsq)) {
                    want[k / 32] |= 1u << (k % 32);
                    ++kept;
                }
            canaried<uint32_t> marks(n / 32 + 1);
            ASSERT_EQ(count_marked(stored.data(), n, tsq, marks.data()), kept);
            ASSERT_TRUE(same_bytes(marks.data(), want));
            EXPECT_TRUE(marks.untouched(n / 32));
        }

        for (uint32_t len = 0; len <= 2 * 64 + 5; ++len) {
            for (uint32_t shift = 0; shift < 4; ++shift) {
                SCOPED_TRACE(testing::Message() << row.name << " " << f.type << " len=" << len << " shift=" << shift);
                const unsigned char *at = stored.data() + shift + 2 * (97 * len % 60000) * type.bytes();
                const uint32_t words = (len + 31) / 32;
                const float tsq = thresholds[std::size(kThreshSq) + len % 60];
                std::vector<uint32_t> want(words);
                const uint32_t want_kept = scalar(at, len, tsq, want.data());
                canaried<uint32_t> marks(words + 1);
                ASSERT_EQ(count_marked(at, len, tsq, marks.data()), want_kept);
                EXPECT_TRUE(same_bytes(marks.data(), want));
                EXPECT_TRUE(marks.untouched(words));
            }
        }
    }
}

// The stored formats' packing from marks, where a row has it (elsewhere the
// scanner finds the marked samples itself): the marked samples converted by
// the rule (ref::decode) and numbered first + k across the 2^32 wrap, against
// the reference, at sparse to full marks, lengths around a word and the
// kernel's parts, at byte offsets, with rooms from none to past the kept count
// and canaries right after what may be written.
TEST_P(KernelRows, StoredPackingFromMarksMatchesTheReferenceWithinRoom) {
    const kernel_row &row = *GetParam();
    std::mt19937 rng(29);
    bool any = false;
    for (const stored_format &f : kStored) {
        const auto pack = (row.*f.kernels)->pack_marked;
        if (!pack) continue;
        any = true;
        const ref::stored_type &type = stored_type(f.type);
        const std::vector<unsigned char> stored = every_pair(type);
        for (double density : {0.003, 0.08, 0.5, 1.0}) {
            std::bernoulli_distribution marked(density);
            for (uint32_t len : {0u, 1u, 31u, 32u, 33u, 100u, 2047u, 2048u, 2049u, 4096u + 77u, 60000u}) {
                const uint32_t shift = len % 4;  // bytes: stored samples need no alignment
                const unsigned char *at = stored.data() + shift + 2 * (len % 997) * type.bytes();
                const std::vector<float> decoded = ref::decode_all(type, at, len);
                std::vector<uint32_t> marks((len + 31) / 32, 0), want;
                for (uint32_t k = 0; k < len; ++k)
                    if (marked(rng)) {
                        marks[k / 32] |= 1u << k % 32;
                        want.push_back(k);
                    }
                const uint32_t kept = uint32_t(want.size()), first = 0xfffffff0u - len / 2;
                for (uint32_t room : {kept + 5, kept, kept - 1, kept / 2, 1u, 0u}) {
                    if (room > kept + 5) continue;  // kept - 1 at none kept
                    SCOPED_TRACE(testing::Message() << row.name << " " << f.type << " density=" << density
                                                    << " len=" << len << " room=" << room);
                    const uint32_t written = std::min(kept, room);
                    canaried<float> values(2 * size_t(room) + 8);
                    canaried<uint32_t> indices(size_t(room) + 4);
                    ASSERT_EQ(pack(at, len, first, marks.data(), values.data(), indices.data(), room), written);
                    for (uint32_t m = 0; m < written; ++m) {
                        ASSERT_EQ(indices[m], first + want[m]) << "entry " << m;
                        ASSERT_EQ(ref::bits(values[2 * m]), ref::bits(decoded[2 * want[m]])) << "entry " << m;
                        ASSERT_EQ(ref::bits(values[2 * m + 1]), ref::bits(decoded[2 * want[m] + 1])) << "entry " << m;
                    }
                    EXPECT_TRUE(values.untouched(2 * size_t(written)));
                    EXPECT_TRUE(indices.untouched(written));
                }
            }
        }
    }
    if (!any) GTEST_SKIP() << row.name << ": no stored format packs from marks in this row";
}

INSTANTIATE_TEST_SUITE_P(Built, KernelRows, ::testing::ValuesIn(thresh_impl::built_rows().begin(),
                                                               thresh_impl::built_rows().end()),
                         [](const auto &info) { return std::string(info.param->name); });

}  // namespace

namespace {

TEST(Dispatch, ForcedRowIsHonouredOrFallsBackToTheBest) {
    const char *forced = std::getenv("THRESH_ISA");
    const auto rows = thresh_impl::supported_rows();
    ASSERT_FALSE(rows.empty());
    const char *active = thresh_impl::active_row().name;
    bool forced_is_supported = false;
    for (const kernel_row *r : rows) forced_is_supported |= forced && std::strcmp(forced, r->name) == 0;
    if (forced_is_supported)
        EXPECT_STREQ(active, forced);
    else
        EXPECT_STREQ(active, rows[0]->name);
    EXPECT_STREQ(thresh_isa(), active);
}

// Where the build or the test run knows which row the machine must get
// (THRESH_EXPECT_ISA: neon on aarch64, scalar on an x86-64 CPU without AVX).
TEST(Dispatch, PicksTheExpectedRow) {
    const char *expected = std::getenv("THRESH_EXPECT_ISA");
    if (!expected || std::getenv("THRESH_ISA")) GTEST_SKIP() << "no THRESH_EXPECT_ISA, or a forced row";
    EXPECT_STREQ(thresh_isa(), expected);
}

}  // namespace

namespace {

// Ends the whole run as a failure if the call it guards has not returned
// within `seconds`: a loop whose bound wrapped never returns, and a hang must
// fail rather than stall the suite.
class watchdog {
   public:
    watchdog(std::string what, int seconds)
        : thread_([this, what = std::move(what), seconds] {
              std::unique_lock lock(mutex_);
              if (!returned_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
                  std::fprintf(stderr, "\n[  FAILED  ] %s did not return within %d s\n", what.c_str(), seconds);
                  std::fflush(stderr);
                  std::_Exit(1);
              }
          }) {}
    ~watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        returned_.notify_one();
        thread_.join();
    }

   private:
    std::mutex mutex_;
    std::condition_variable returned_;
    bool done_ = false;
    std::thread thread_;  // last: it uses the members above
};

// Why this run cannot read tens of GiB in reasonable time, or nullptr.
const char *too_slow_for_huge_reads() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return "a sanitizer would shadow every byte read";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    return "a sanitizer would shadow every byte read";
#endif
#endif
    if (std::getenv("THRESH_TEST_EMULATED")) return "the CPU is emulated";
    const char *preload = std::getenv("LD_PRELOAD");
    if (preload && std::strstr(preload, "vgpreload")) return "valgrind runs it";
    return nullptr;
}

// `bytes` of read-only zeros that cost almost no memory: one small zero file
// mapped over and over (huge-page mapped where the file system keeps it in one
// huge folio). Anonymous zero pages would be simpler, but some kernels give a
// read fault real memory, which for 32 GiB means the OOM killer.
class zero_mapping {
   public:
    explicit zero_mapping(size_t bytes) {
#ifdef __linux__
        constexpr size_t part = size_t(2) << 20;
        const size_t mapped = (bytes + part - 1) / part * part;
        // Address space first, aligned to the part, so each part can be one huge mapping.
        void *space = mmap(nullptr, mapped + part, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (space == MAP_FAILED) {
            why_ = "no " + std::to_string(mapped >> 30) + " GiB of address space";
            return;
        }
        space_ = space;
        space_len_ = mapped + part;
        char *at = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(space) + part - 1) & ~uintptr_t(part - 1));
        int fd = -1;
        for (const std::string &dir : {std::string("."), testing::TempDir()})
            if ((fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)) >= 0) break;
        if (fd < 0) fd = memfd_create("zeros", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, off_t(part)) != 0) {
            why_ = "no file to map";
            if (fd >= 0) close(fd);
            return;
        }
        for (size_t done = 0; done < mapped; done += part) {
            if (mmap(at + done, part, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
                why_ = "the mappings of the zero file cannot be had (vm.max_map_count?)";
                close(fd);
                return;
            }
            madvise(at + done, part, MADV_HUGEPAGE);  // advice only
        }
        close(fd);
        samples_ = reinterpret_cast<const float *>(at);
#else
        (void)bytes;
        why_ = "needs Linux mappings";
#endif
    }
    ~zero_mapping() {
#ifdef __linux__
        if (space_) munmap(space_, space_len_);
#endif
    }
    zero_mapping(const zero_mapping &) = delete;
    zero_mapping &operator=(const zero_mapping &) = delete;

    const float *samples() const { return samples_; }
    const std::string &why_not() const { return why_; }

   private:
    void *space_ = nullptr;
    size_t space_len_ = 0;
    const float *samples_ = nullptr;
    std::string why_;
};

// count_thresh, copy_above and copy_batch over 2^32 - 8 zero samples on every
// row the CPU has: a bound written k + width <= n in 32 bits wraps there, the
// loop starts over and never returns. The threshold keeps nothing (0 > 0 is
// false), so nothing is written and the outputs stay small.
TEST(LoopBounds, EveryRowReturnsNearTwoToThe32) {
    if (sizeof(void *) < 8) GTEST_SKIP() << "32 GiB of samples need a 64-bit address space";
    if (const char *why = too_slow_for_huge_reads()) GTEST_SKIP() << "reads 32 GiB per call, and " << why;
    const uint32_t n = UINT32_MAX - 7;
    const zero_mapping zeros(size_t(n) * 2 * sizeof(float));
    if (!zeros.samples()) GTEST_SKIP() << zeros.why_not();
    const float *s = zeros.samples();
    constexpr int bound = 600;  // seconds: a call takes some seconds where huge pages are had

    for (const kernel_row *row : thresh_impl::supported_rows()) {
        thresh_impl::force_row(row);
        SCOPED_TRACE(row->name);
        const std::string on = std::string(" on the ") + row->name + " row over 2^32 - 8 samples";
        canaried<uint32_t> counts(3);
        {
            watchdog guard("count_thresh" + on, bound);
            count_thresh(s, counts.data(), 1, 0, n, 0.f);
        }
        EXPECT_EQ(counts[1], 0u);
        EXPECT_TRUE(counts.untouched(0, 1));
        EXPECT_TRUE(counts.untouched(2));

        canaried<float> values(8);
        canaried<uint32_t> indices(4);
        const uint32_t offsets[2] = {2, 0};
        {
            watchdog guard("copy_above" + on, bound);
            copy_above(s, values.data(), indices.data(), offsets, 0, 0, n, 0.f);
        }
        EXPECT_TRUE(values.untouched(0));
        EXPECT_TRUE(indices.untouched(0));

        uint32_t kept = 12345;
        {
            watchdog guard("copy_batch" + on, bound);
            copy_batch(s, values.data(), indices.data(), 1, &kept, n, 0.f);
        }
        EXPECT_EQ(kept, 0u);
        EXPECT_TRUE(values.untouched(0));
        EXPECT_TRUE(indices.untouched(0));
    }
    thresh_impl::force_row(nullptr);
}

}  // namespace

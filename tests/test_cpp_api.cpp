// The C++ layer against the C functions' bytes and the reference: both methods,
// a reused result, caller-owned spans with canaries, and the checked view.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "canary.h"
#include "reference.h"
#include "thresh/thresh.hpp"

namespace {

using thresh_cpp::block_len;
using thresh_cpp::method;
using thresh_cpp::sample;

constexpr method kMethods[] = {method::two_pass, method::staged};

// Copies interleaved floats (real, imaginary, real, ...) into complex samples byte for byte, so
// NaN payloads and signed zeros survive. The float count must be even: the vector gets size / 2
// samples while the copy takes every float.
std::vector<sample> as_samples(const std::vector<float> &s) {
    std::vector<sample> z(s.size() / 2);
    std::memcpy(z.data(), s.data(), s.size() * sizeof(float));
    return z;
}

// Count, values and numbers of `h` equal to the reference, byte for byte.
void expect_hits(const thresh_cpp::kept_samples &h, const ref::result &want) {
    // The sizes are asserted first because the byte comparisons below get bare pointers and take
    // their length from the reference. A failed ASSERT leaves this helper alone; the calling test
    // carries on.
    ASSERT_EQ(h.size(), want.indices.size());
    ASSERT_EQ(h.values.size(), want.indices.size());
    EXPECT_TRUE(same_bytes(reinterpret_cast<const float *>(h.values.data()), want.values));
    EXPECT_TRUE(same_bytes(h.indices.data(), want.indices));
}

// Adversarial blocks: many hits, then few, then many again into one result, so
// a stale count or stale entries from the previous call would show.
TEST(CppApi, ResultReusedAcrossCallsMatchesCApiAndReference) {
    const float t = 1.5f;
    const auto dense = ref::adversarial_block(block_len, t, 0.3, 7);
    const auto sparse = ref::adversarial_block(block_len, t, 0.0, 8);
    // Room for a block in which every sample is kept: two floats and one number per sample. Both
    // buffers are reused by the C calls below, so entries past the latest count may be left from
    // an earlier call.
    canaried<float> c_values(2 * block_len);
    canaried<uint32_t> c_indices(block_len);
    for (method how : kMethods) {
        thresh_cpp::result out;
        for (const auto *s : {&dense, &sparse, &dense}) {
            // The reference takes the threshold squared, 1.5 * 1.5 = 2.25, while detect() and the
            // C functions take 1.5 itself.
            const ref::result want = ref::compact(s->data(), block_len, 0, t * t);
            const auto z = as_samples(*s);
            const auto h = thresh_cpp::detect(thresh_cpp::whole_block(z), t, out, how);
            expect_hits(h, want);
            // The returned view and the result object must agree: same count, and the same values
            // pointer, which shows that the view refers to the result's own storage and not to a
            // copy.
            EXPECT_EQ(out.size(), h.size());
            EXPECT_EQ(out.view().values.data(), h.values.data());
            EXPECT_EQ(out.view().size(), h.size());

            // Pairs each method with its C function, so the two layers are compared on the same
            // algorithm as well as against the reference.
            const auto c_fn = how == method::staged ? thresh2 : thresh;
            const uint32_t n = c_fn(s->data(), c_values.data(), c_indices.data(), t);
            ASSERT_EQ(n, h.size());
            // One kept sample is two floats, so n samples are 2 * n floats. Comparison stops at n
            // because what lies beyond it in either buffer is not part of the result.
            EXPECT_EQ(std::memcmp(c_values.data(), h.values.data(), 2 * sizeof(float) * n), 0);
            EXPECT_EQ(std::memcmp(c_indices.data(), h.indices.data(), sizeof(uint32_t) * n), 0);
        }
    }
}

// Caller-owned spans: the hits view them, and nothing past the count is written.
TEST(CppApi, CallerSpansWrittenOnlyUpToCount) {
    const float t = 1.5f;
    const auto s = ref::adversarial_block(block_len, t, 0.001, 9);
    const auto z = as_samples(s);
    const ref::result want = ref::compact(s.data(), block_len, 0, t * t);
    for (method how : kMethods) {
        // NaN in both parts marks an entry as unwritten. The loop at the end of this test looks
        // for the mark from h.size() on, doing for the samples what the canaries do for the
        // numbers.
        std::vector<sample> values(block_len, sample(ref::nan, ref::nan));
        canaried<uint32_t> indices(block_len);
        const auto h = thresh_cpp::detect(thresh_cpp::whole_block(z), t,
                                          thresh_cpp::whole_block(values),
                                          thresh_cpp::index_out(indices.data(), block_len), how);
        expect_hits(h, want);
        // The hits must point into the caller's storage: equal pointers rule out a result held
        // elsewhere.
        EXPECT_EQ(h.values.data(), values.data());
        EXPECT_EQ(h.indices.data(), indices.data());
        EXPECT_TRUE(indices.untouched(h.size()));
        for (size_t i = h.size(); i < block_len; ++i) {
            ASSERT_TRUE(std::isnan(values[i].real()) && std::isnan(values[i].imag())) << i;
        }
    }
}

// Overlapping storage would be raced on by the library's threads: refused before
// the call. Storage that merely touches (one allocation, end to end) is fine.
TEST(CppApi, OverlappingStorageRefused) {
    std::vector<sample> buf(block_len + block_len / 2 + 1);
    const auto block = thresh_cpp::block(buf.data(), block_len);
    auto values_at = [&](size_t k) { return thresh_cpp::value_out(buf.data() + k, block_len); };
    // An index is 4 bytes, half a sample, so block_len of them fill block_len / 2 samples.
    // Starting at sample block_len - 1 they end at block_len - 1 + block_len / 2, still inside
    // buf, and share just the block's last sample with the input.
    auto indices_at = [&](size_t k) {  // k counts samples, 8 bytes each
        return thresh_cpp::index_out(reinterpret_cast<uint32_t *>(buf.data() + k), block_len);
    };
    // One allocation laid out as block_len output samples followed by block_len / 2 samples' worth
    // of bytes, which is exactly block_len 4-byte numbers. The numbers therefore begin at the byte
    // where the values end, the touching case that has to be accepted.
    std::vector<sample> values(block_len + block_len / 2);
    auto own_values = thresh_cpp::value_out(values.data(), block_len);
    auto own_indices = thresh_cpp::index_out(reinterpret_cast<uint32_t *>(values.data() + block_len),
                                             block_len);
    struct {
        const char *what;
        thresh_cpp::value_out v;
        thresh_cpp::index_out i;
    } const refused[] = {
        {"values on the block", values_at(0), own_indices},
        {"values on the block's last sample", values_at(block_len - 1), own_indices},
        {"indices on the block", own_values, indices_at(block_len - 1)},
        {"values on indices", own_values, thresh_cpp::index_out(
                                              reinterpret_cast<uint32_t *>(values.data() + 3), block_len)},
    };
    // Each pair is tried with both methods, since the refusal must not depend on which algorithm
    // would have run.
    for (const auto &c : refused) {
        for (method how : kMethods) {
            EXPECT_THROW(thresh_cpp::detect(block, 1.f, c.v, c.i, how), std::invalid_argument) << c.what;
        }
    }
    // The block is a view of buf, so filling buf sets the input. Sample 5 has magnitude 2, above
    // the threshold of 1, and the rest are zero: the call on touching storage must keep one
    // sample, number 5.
    std::fill(buf.begin(), buf.end(), sample(0.f, 0.f));
    buf[5] = {0.f, 2.f};
    const auto h = thresh_cpp::detect(block, 1.f, own_values, own_indices);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h.indices[0], 5u);

    // Moving a result away leaves it with size 0 and unusable as an output: detect() throws
    // instead of writing. The result moved into takes the next call as usual and gets the one kept
    // sample.
    thresh_cpp::result r;
    thresh_cpp::result taken = std::move(r);
    EXPECT_EQ(r.size(), 0u);
    EXPECT_THROW(thresh_cpp::detect(block, 1.f, r, method::two_pass), std::logic_error);
    EXPECT_EQ(thresh_cpp::detect(block, 1.f, taken).size(), 1u);
}

// The fixed-size view is checked at run time when it is made. Empty, one short and one too long
// must each throw, for a vector and for a span alike.
TEST(CppApi, WholeBlockRejectsOtherSizes) {
    for (size_t n : {size_t(0), block_len - 1, block_len + 1}) {
        std::vector<sample> v(n);
        EXPECT_THROW(thresh_cpp::whole_block(v), std::length_error) << n;
        EXPECT_THROW(thresh_cpp::whole_block(std::span<const sample>(v)), std::length_error) << n;
    }
    const std::vector<sample> v(block_len);
    const auto b = thresh_cpp::whole_block(v);
    // The length is part of the returned type, and a const vector gives a view of const samples.
    // The outer const comes from b's own declaration.
    static_assert(std::is_same_v<decltype(b), const std::span<const sample, block_len>>);
    EXPECT_EQ(b.data(), v.data());
}

// Streams: a range of any length through a scanner and without, into outputs
// as long as the input and into outputs exactly count() long; too-short,
// overlapping outputs and a moved-from scanner throw before anything is written.
TEST(CppApi, StreamDetectMatchesReferenceAndChecksItsOutputs) {
    const float t = 1.5f;
    // Longer than one block and not a multiple of it, so the range runs past a block's end and
    // finishes with a partial one.
    const size_t n = block_len + 12345;
    const auto s = ref::adversarial_block(n, t, 0.05, 11);
    const auto z = as_samples(s);
    // Numbers start 77 below 2^32, so sample 77 is number 2^32 exactly. Any step that kept just
    // the low 32 bits would give 0 there and fail the comparison.
    const uint64_t first = (uint64_t(1) << 32) - 77;
    std::vector<uint64_t> want_indices;
    std::vector<float> want_values;
    for (size_t k = 0; k < n; ++k)
        if (ref::kept(s[2 * k], s[2 * k + 1], t * t)) {
            want_indices.push_back(first + k);
            want_values.push_back(s[2 * k]);
            want_values.push_back(s[2 * k + 1]);
        }
    const size_t kept = want_indices.size();
    ASSERT_EQ(thresh_cpp::count(z, t), kept);

    thresh_cpp::scanner scan;
    // With room n the outputs could hold the whole input; with room kept they have no entry to
    // spare, so a call that needed slack beyond the count would fail here.
    for (size_t room : {n, kept}) {
        for (bool with : {true, false}) {
            std::vector<sample> values(room, sample(-1.f, -1.f));
            // One entry more than the span handed over, all set to 99. With room == kept,
            // indices[kept] lies just past the span; with room == n it lies inside it. In both
            // cases it must still be 99 after the call.
            std::vector<uint64_t> indices(room + 1, 99);
            const auto span_i = std::span(indices).first(room);
            const auto h = with ? thresh_cpp::detect(z, t, scan, values, span_i, first)
                                : thresh_cpp::detect(z, t, values, span_i, first);
            ASSERT_EQ(h.size(), kept);
            EXPECT_EQ(h.values.data(), values.data());
            EXPECT_TRUE(same_bytes(reinterpret_cast<const float *>(h.values.data()), want_values));
            EXPECT_TRUE(same_bytes(h.indices.data(), want_indices));
            EXPECT_EQ(indices[kept], 99u);
        }
    }

    // One entry too few in both outputs. The 5s show whether the throw came before the first
    // number was written.
    std::vector<sample> short_values(kept - 1);
    std::vector<uint64_t> short_indices(kept - 1, 5);
    EXPECT_THROW(thresh_cpp::detect(z, t, scan, short_values, short_indices), std::length_error);
    EXPECT_EQ(short_indices[0], 5u) << "written before the length check";
    // Here the output values are the input itself. The room is sufficient, so the overlap is the
    // reason for the refusal.
    std::vector<sample> in_place = z;
    std::vector<uint64_t> indices(n);
    EXPECT_THROW(thresh_cpp::detect(in_place, t, scan, in_place, indices), std::invalid_argument);
    // After this move scan has no staging and must be refused, while moved works. An empty input
    // is valid and gives an empty result.
    thresh_cpp::scanner moved = std::move(scan);
    std::vector<sample> values(n);
    EXPECT_THROW(thresh_cpp::detect(z, t, scan, values, indices), std::logic_error);
    EXPECT_EQ(thresh_cpp::detect(z, t, moved, values, indices).size(), kept);
    EXPECT_TRUE(thresh_cpp::detect(std::span<const sample>(), t, moved, values, indices).empty());

    // Move assignment swaps: the scanner moved from holds the other's staging
    // (here none, so it throws), and a self-move changes nothing.
    scan = std::move(moved);
    EXPECT_EQ(thresh_cpp::detect(z, t, scan, values, indices).size(), kept);
    EXPECT_THROW(thresh_cpp::detect(z, t, moved, values, indices), std::logic_error);
    // Unlike moved above, this scanner starts with staging of its own, so the swap hands that to
    // scan and both sides can still serve calls.
    thresh_cpp::scanner other;
    other = std::move(scan);
    EXPECT_EQ(thresh_cpp::detect(z, t, scan, values, indices).size(), kept);
    EXPECT_EQ(thresh_cpp::detect(z, t, other, values, indices).size(), kept);
    // The alias makes the next line a self-move without writing other = std::move(other), which
    // compilers warn about.
    auto &self = other;
    other = std::move(self);
    EXPECT_EQ(thresh_cpp::detect(z, t, other, values, indices).size(), kept);
}

// A scanner serves one call at a time, so detect() takes it as one the call
// uses, not as a constant that callers might think safe to share.
template <class S>
concept scans_with = requires(S &with, std::span<const sample> z, std::span<sample> v, std::span<uint64_t> i) {
    // Checked for validity at compile time and not run. With a const S the parameter is a const
    // reference, so the expression is valid only if detect() accepts a const scanner.
    thresh_cpp::detect(z, 1.f, with, v, i);
};
static_assert(scans_with<thresh_cpp::scanner>);
// The build stops here if detect() ever comes to take its scanner by const reference.
static_assert(!scans_with<const thresh_cpp::scanner>);

// Stored components of each direct type: detect with a scanner and without,
// and count, against the test's own decoding; whole samples only, outputs
// checked for room and overlap before anything is written.
template <class T>
void check_components(const char *type_name, float t) {
    const ref::stored_type *type = nullptr;
    for (const auto &st : ref::stored_types())
        if (std::string_view(st.name) == type_name) type = &st;
    // A name absent from the reference's table leaves the pointer null; stopping here keeps it
    // from being dereferenced below.
    ASSERT_NE(type, nullptr);
    std::mt19937 rng(31);
    const size_t n = 200001;  // samples: one thread's calls and the team's, an odd tail
    std::vector<T> iq(2 * n);
    // The cast keeps the low bits of a 32-bit random number, so components come from the whole
    // range of T, negative values included for the signed types.
    for (T &c : iq) c = T(rng());
    const auto decoded = ref::decode_all(*type, reinterpret_cast<const unsigned char *>(iq.data()), n);
    std::vector<float> want_values;
    std::vector<uint64_t> want_indices;
    for (size_t k = 0; k < n; ++k)
        if (ref::kept(decoded[2 * k], decoded[2 * k + 1], t * t)) {
            // The expected values are the decoded floats, not the stored integers, and the numbers
            // start at 7, the first number passed to detect() below.
            want_values.insert(want_values.end(), {decoded[2 * k], decoded[2 * k + 1]});
            want_indices.push_back(7 + k);
        }
    const size_t kept = want_indices.size();
    ASSERT_EQ(thresh_cpp::count(iq, t), kept);
    thresh_cpp::scanner scan;
    for (bool with : {true, false}) {
        // Values have exactly kept entries, and the numbers one more as a marker, so both calls
        // run with no spare room.
        std::vector<sample> values(kept);
        std::vector<uint64_t> indices(kept + 1, 99);
        const auto span_i = std::span(indices).first(kept);
        const auto h = with ? thresh_cpp::detect(iq, t, scan, values, span_i, 7)
                            : thresh_cpp::detect(std::span<const T>(iq), t, values, span_i, 7);
        ASSERT_EQ(h.size(), kept);
        EXPECT_TRUE(same_bytes(reinterpret_cast<const float *>(h.values.data()), want_values));
        EXPECT_TRUE(same_bytes(h.indices.data(), want_indices));
        EXPECT_EQ(indices[kept], 99u);
    }
    std::vector<sample> short_values(kept - 1);
    std::vector<uint64_t> short_indices(kept - 1, 5);
    EXPECT_THROW(thresh_cpp::detect(iq, t, scan, short_values, short_indices), std::length_error);
    EXPECT_EQ(short_indices[0], 5u) << "written before the length check";
    // Three components are one and a half samples, which must be refused rather than rounded down.
    EXPECT_THROW(thresh_cpp::components(std::span<const T>(iq).first(3)), std::invalid_argument);
    // Values written over the stored samples would be read after they were overwritten.
    std::vector<uint64_t> indices(n);
    // The stored bytes seen as output samples, rounded down to whole ones: for 8-bit components
    // 400002 bytes / 8 = 50000 samples, for 16-bit 800004 / 8 = 100000.
    const std::span<sample> onto(reinterpret_cast<sample *>(iq.data()), iq.size() * sizeof(T) / sizeof(sample));
    EXPECT_THROW(thresh_cpp::detect(iq, t, scan, onto, indices), std::invalid_argument);
}

TEST(CppApi, StoredComponentsDetectAndCountAsDecoded) {
    check_components<uint8_t>("cu8", 0.5f);
    check_components<int8_t>("ci8", 0.5f);
    // int16_t components are read in the host's byte order, so the reference has to decode them
    // under the name of that order.
    check_components<int16_t>(std::endian::native == std::endian::little ? "ci16_le" : "ci16_be", 0.9f);
}

TEST(CppApi, DatatypeNamesAndConversion) {
    EXPECT_EQ(thresh_cpp::datatype("ci16_be"), THRESH_DATATYPE_CI16_BE);
    EXPECT_EQ(thresh_cpp::datatype(std::string("cu8")), THRESH_DATATYPE_CU8);
    const struct {
        std::string name;
        const char *says;
    } refused[] = {{"rf32_le", "datatype \"rf32_le\" is real (only complex recordings are read)"}, {"ri8", "only complex"},  {"bogus", "datatype \"bogus\" is not read (datatypes read: cf64_le, cf64_be"},
                   {"", "is not read (datatypes read: "},              {std::string("cu8\0", 4), "is not read (datatypes read: "}, {"cu8cu8cu8cu8cu8cu8", "is not read (datatypes read: "}};
    // The message matters as well as the type, hence the explicit catch. Each expected text need
    // only occur somewhere in the message. The four-character name with a zero byte after cu8 must
    // not pass as cu8, so the full length has to count.
    for (const auto &c : refused) {
        try {
            thresh_cpp::datatype(c.name);
            ADD_FAILURE() << c.name << " accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }

    // Three ci32_be samples: the extremes and a tie between floats.
    const ref::stored_type &ci32_be = ref::stored_types()[5];
    // The type was picked by its position in the table; this stops the test if the order changes.
    ASSERT_STREQ(ci32_be.name, "ci32_be");
    // As 32-bit two's complement these are -2^31, 2^31 - 1, 0, 1, 16777217 and -1. 16777217 lies
    // halfway between the floats 16777216 and 16777218, so it shows how the conversion rounds.
    const uint64_t raw[] = {0x80000000u, 0x7fffffffu, 0, 1, (1u << 24) + 1, 0xffffffffu};
    // raw holds six 8-byte integers, 48 bytes, but each is stored in 4, so half of that is needed:
    // 24. The extra byte makes the 25-byte input refused further down.
    std::vector<std::byte> stored(sizeof raw / 2 + 1);
    for (size_t i = 0; i < std::size(raw); ++i)
        ref::encode(ci32_be, raw[i], reinterpret_cast<unsigned char *>(stored.data()) + 4 * i);
    // One output more than the three samples need; the fourth keeps its -7s if the conversion
    // stops where it should.
    std::vector<sample> out(4, sample(-7.f, -7.f));
    const auto whole = std::span<const std::byte>(stored).first(24);
    const auto got = thresh_cpp::convert(THRESH_DATATYPE_CI32_BE, whole, out);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 6; ++i) {
        const float want = ref::decode(ci32_be, reinterpret_cast<const unsigned char *>(stored.data()) + 4 * i);
        // Bit patterns are compared, so a zero of the wrong sign would fail too.
        EXPECT_EQ(ref::bits(reinterpret_cast<const float *>(out.data())[i]), ref::bits(want)) << i;
    }
    EXPECT_EQ(out[3], sample(-7.f, -7.f));
    EXPECT_THROW(thresh_cpp::convert(THRESH_DATATYPE_CI32_BE, stored, out), std::invalid_argument);  // 25 bytes
    // Three samples do not fit two outputs: a length error, unlike the malformed input above and
    // the unknown datatype below.
    EXPECT_THROW(thresh_cpp::convert(THRESH_DATATYPE_CI32_BE, whole, std::span(out).first(2)), std::length_error);
    EXPECT_THROW(thresh_cpp::convert(thresh_datatype(99), whole, out), std::invalid_argument);
}

// Old spellings kept for code written against them, each deprecated: hits and
// stream_hits name the kept samples' views, and tracker::finish() is flush(),
// with the same run and the same stream after it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
static_assert(std::is_same_v<thresh_cpp::hits, thresh_cpp::kept_samples>);
static_assert(std::is_same_v<thresh_cpp::stream_hits, thresh_cpp::stream_kept_samples>);
#pragma GCC diagnostic pop

TEST(CppApi, OldNamesStillWork) {
    {
        std::vector<sample> z = {{0.f, 0.f}, {2.f, 0.f}};
        std::vector<sample> values(2);
        std::vector<uint64_t> indices(2);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        // Sample 1 is the one above the threshold, and numbering starts at 9, so its number is 10.
        const thresh_cpp::stream_hits old = thresh_cpp::detect(z, 1.f, values, indices, 9);
#pragma GCC diagnostic pop
        ASSERT_EQ(old.size(), 1u);
        EXPECT_EQ(old.indices[0], 10u);
    }
    // Samples 0, 2 and 5 exceed the threshold. With numbering from 50 and a gap of 1, sample 1 is
    // bridged, giving a run from 50 of length 3. The first scan ends after sample 3, one miss
    // later, with that run still open.
    const std::vector<sample> z = {{2.f, 0.f}, {0.f, 0.f}, {3.f, 0.f}, {0.f, 0.f}, {0.f, 0.f}, {2.f, 0.f}};
    std::vector<thresh_run> got[2];
    for (int old_name = 0; old_name < 2; ++old_name) {
        thresh_cpp::tracker t(/*gap=*/1, /*first=*/50);
        auto into = [&](const thresh_cpp::run &r) { got[old_name].push_back(r); };
        t.scan(std::span(z).first(4), 1.f, into);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        const auto ended = old_name ? t.finish() : t.flush();
        // The call before has already handed over the open run, so a second one in a row must
        // return nothing.
        const auto none = old_name ? t.finish() : t.flush();
#pragma GCC diagnostic pop
        ASSERT_TRUE(ended.has_value());
        EXPECT_FALSE(none.has_value());
        // A run ended this way comes back as the return value and does not go through the
        // callback, so it is added by hand.
        got[old_name].push_back(*ended);
        t.scan(std::span(z).subspan(4), 1.f, into);
        if (auto last = t.flush()) got[old_name].push_back(*last);
        // All six samples have been consumed, and ending a run early does not restart the
        // numbering: 50 + 6 = 56.
        EXPECT_EQ(t.next(), 56u);
    }
    ASSERT_EQ(got[0].size(), 2u);
    EXPECT_EQ(got[0][0].start, 50u);
    EXPECT_EQ(got[0][0].length, 3u);
    EXPECT_EQ(got[0][1].start, 55u);
    ASSERT_EQ(got[1].size(), got[0].size());
    // Comparing whole structs also covers the fields not checked one by one above.
    for (size_t i = 0; i < got[0].size(); ++i)
        EXPECT_EQ(std::memcmp(&got[0][i], &got[1][i], sizeof(thresh_run)), 0) << "run " << i;
}

}  // namespace

// The whole-block drivers against the independent reference, at several thread
// counts, with canaries past every output. Run once per forced instruction set.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>

#include "canary.h"
#include "fixtures.h"
#include "reference.h"
#include "thresh/thresh.h"

namespace {

constexpr size_t kBlock = THRESH_BLOCK_LEN;

using driver_fn = uint32_t (*)(const float *, float *, uint32_t *, float);
struct named_driver {
    const char *name;
    driver_fn fn;
};
// thresh_many has another signature, with one buffer per chunk, so it is tested through `staging`
// further down.
const named_driver kDrivers[] = {{"thresh", thresh}, {"thresh2", thresh2}};

// Two floats and one number per sample, with 16 and 8 elements to spare: even when a whole block
// is kept, a write past the end lands in a canary.
struct outputs {
    canaried<float> values{2 * kBlock + 16};
    canaried<uint32_t> indices{kBlock + 8};
};

// Runs `fn` and checks count, bytes and canaries against the reference.
void expect_matches_reference(const named_driver &d, const std::vector<float> &s, float threshold) {
    const float tsq = threshold * threshold;
    const ref::result want = ref::compact(s.data(), kBlock, 0, tsq);
    outputs out;
    const uint32_t n = d.fn(s.data(), out.values.data(), out.indices.data(), threshold);
    // The count is asserted before the bytes, as it also sets where the untouched part begins:
    // after 2 * n floats and n numbers.
    ASSERT_EQ(n, want.indices.size()) << d.name;
    EXPECT_TRUE(same_bytes(out.values.data(), want.values)) << d.name;
    EXPECT_TRUE(same_bytes(out.indices.data(), want.indices)) << d.name;
    EXPECT_TRUE(out.values.untouched(2 * size_t(n))) << d.name;
    EXPECT_TRUE(out.indices.untouched(n)) << d.name;
}

class Drivers : public TeamTest {};

TEST_P(Drivers, AdversarialBlocksMatchReference) {
    for (double strong : {0.0, 0.001, 0.3}) {
        // Each value of `strong` has its own seed: 0.0, 0.001 and 0.3 give 100, 101 and 400.
        const auto s = ref::adversarial_block(kBlock, 1.5f, strong, 100 + uint64_t(strong * 1000));
        for (const auto &d : kDrivers) {
            SCOPED_TRACE(testing::Message() << "strong=" << strong);
            expect_matches_reference(d, s, 1.5f);
            expect_matches_reference(d, s, -1.5f);  // only the square is used
            expect_matches_reference(d, s, 0.f);
        }
    }
}

TEST_P(Drivers, EverySampleKept) {
    std::vector<float> s(2 * kBlock);
    // Every third float is -0 and the others are at least 1. The two floats of a sample are
    // neighbours, so at most one is -0 and the sample's square is at least 1, above 0.25. Bytes
    // are compared later, so a lost sign on -0 shows.
    for (size_t i = 0; i < s.size(); ++i) s[i] = (i % 3 == 0) ? -0.f : float(i % 1000) + 1.f;
    for (const auto &d : kDrivers) {
        outputs out;
        ASSERT_EQ(d.fn(s.data(), out.values.data(), out.indices.data(), 0.5f), kBlock) << d.name;
        for (uint32_t i = 0; i < kBlock; ++i) ASSERT_EQ(out.indices[i], i) << d.name;
        EXPECT_TRUE(same_bytes(out.values.data(), s)) << d.name;
        EXPECT_TRUE(out.values.untouched(2 * kBlock));
        EXPECT_TRUE(out.indices.untouched(kBlock));
    }
}

TEST_P(Drivers, OnlyChunkEdgesKept) {
    std::vector<float> s(2 * kBlock, 0.25f);
    // The last sample of chunk 2 and the first of chunk 5. Chunks 3 and 4 keep nothing, so the two
    // hits must still come out next to each other in slots 0 and 1.
    const uint32_t last_of_2 = 3 * THRESH_CHUNK_LEN - 1, first_of_5 = 5 * THRESH_CHUNK_LEN;
    s[2 * last_of_2] = -7.f;
    s[2 * first_of_5 + 1] = ref::inf;
    for (const auto &d : kDrivers) {
        outputs out;
        ASSERT_EQ(d.fn(s.data(), out.values.data(), out.indices.data(), 1.f), 2u) << d.name;
        EXPECT_EQ(out.indices[0], last_of_2);
        EXPECT_EQ(out.indices[1], first_of_5);
        EXPECT_EQ(out.values[0], -7.f);
        EXPECT_EQ(out.values[1], 0.25f);
        EXPECT_EQ(out.values[2], 0.25f);
        EXPECT_EQ(out.values[3], ref::inf);
        EXPECT_TRUE(out.values.untouched(4));
        EXPECT_TRUE(out.indices.untouched(2));
    }
}

// Thresholds that keep nothing leave the outputs untouched.
TEST_P(Drivers, ThresholdsThatKeepNothing) {
    auto s = ref::adversarial_block(kBlock, 1.5f, 0.01, 7);
    s[10] = ref::inf;  // not even an infinite sample passes an infinite square
    // NaN makes the comparison false. The squares of the others are infinite as floats: 2e19
    // squared is 4e38, above the largest float of about 3.4e38, and nothing is greater than
    // infinity.
    for (float threshold : {ref::nan, 2e19f, -ref::inf, ref::flt_max}) {
        for (const auto &d : kDrivers) {
            outputs out;
            EXPECT_EQ(d.fn(s.data(), out.values.data(), out.indices.data(), threshold), 0u) << d.name;
            EXPECT_TRUE(out.values.untouched(0));
            EXPECT_TRUE(out.indices.untouched(0));
        }
    }
}

TEST_P(Drivers, ZeroThresholdDropsSamplesWhoseSquaresUnderflow) {
    std::vector<float> s(2 * kBlock, 0.f);
    s[2 * 1] = 1e-23f;      // both squares round to zero: not kept
    s[2 * 2 + 1] = 1e-19f;  // square is a positive subnormal-free float: kept
    s[2 * 3] = -0.f;
    s[2 * 4] = 1e-40f;      // subnormal sample, square underflows: not kept
    for (const auto &d : kDrivers) {
        outputs out;
        // The test is strict, so a square of 0 does not pass a threshold of 0. 1e-23 squared is
        // 1e-46, below half the smallest float, and becomes 0; 1e-19 squared is about 1e-38 and
        // stays above it.
        ASSERT_EQ(d.fn(s.data(), out.values.data(), out.indices.data(), 0.f), 1u) << d.name;
        EXPECT_EQ(out.indices[0], 2u);
    }
}

// thresh_many: each chunk's count, values and block numbers in its own buffers,
// and nothing written past the count.
struct staging : staging_buffers {
    void run(const std::vector<float> &s, float threshold) {
        thresh_many(s.data(), value_ptrs, index_ptrs, counts.data(), threshold);
    }
};

TEST_P(Drivers, StagingMatchesReferencePerChunk) {
    const auto s = ref::adversarial_block(kBlock, 1.5f, 0.01, 21);
    for (float threshold : {1.5f, -1.5f, ref::nan}) {
        staging st;
        st.run(s, threshold);
        EXPECT_TRUE(st.counts.untouched(THRESH_CHUNK_COUNT));
        for (uint32_t c = 0; c < THRESH_CHUNK_COUNT; ++c) {
            SCOPED_TRACE(testing::Message() << "threshold=" << threshold << " chunk=" << c);
            // The reference is run on one chunk: the pointer skips two floats per sample, and the
            // start number c * THRESH_CHUNK_LEN makes the expected numbers count from the block's
            // start, not the chunk's. With the NaN threshold it is empty.
            const ref::result want = ref::compact(s.data() + 2 * size_t(c) * THRESH_CHUNK_LEN,
                                                  THRESH_CHUNK_LEN, c * THRESH_CHUNK_LEN,
                                                  threshold * threshold);
            ASSERT_EQ(st.counts[c], want.indices.size());
            EXPECT_TRUE(same_bytes(st.values[c].data(), want.values));
            EXPECT_TRUE(same_bytes(st.indices[c].data(), want.indices));
            EXPECT_TRUE(st.values[c].untouched(want.values.size()));
            EXPECT_TRUE(st.indices[c].untouched(want.indices.size()));
        }
    }
}

TEST_P(Drivers, StagingEdgeCases) {
    // Each sample has square 0.25 + 0.25 = 0.5: dropped at threshold 1, kept at threshold 0. The
    // three blocks below share this input.
    std::vector<float> s(2 * kBlock, 0.5f);
    {
        staging st;  // nothing kept: counts 0, buffers untouched
        st.run(s, 1.f);
        for (uint32_t c = 0; c < THRESH_CHUNK_COUNT; ++c) {
            EXPECT_EQ(st.counts[c], 0u);
            EXPECT_TRUE(st.values[c].untouched(0));
            EXPECT_TRUE(st.indices[c].untouched(0));
        }
    }
    {
        s[2 * 131072] = 2.f;  // only sample 131072 kept
        staging st;
        st.run(s, 1.f);
        for (uint32_t c = 0; c < THRESH_CHUNK_COUNT; ++c) EXPECT_EQ(st.counts[c], c == 1 ? 1u : 0u);
        // The hit is slot 0 of chunk 1's buffers, yet its number is counted from the start of the
        // block.
        EXPECT_EQ(st.indices[1][0], 131072u);
        EXPECT_EQ(st.values[1][0], 2.f);
        EXPECT_EQ(st.values[1][1], 0.5f);
    }
    {
        staging st;  // every sample kept: each chunk's numbers run without a gap
        st.run(s, 0.f);
        for (uint32_t c = 0; c < THRESH_CHUNK_COUNT; ++c) {
            ASSERT_EQ(st.counts[c], THRESH_CHUNK_LEN);
            for (uint32_t k = 0; k < THRESH_CHUNK_LEN; ++k) ASSERT_EQ(st.indices[c][k], c * THRESH_CHUNK_LEN + k);
            EXPECT_TRUE(st.values[c].untouched(2 * THRESH_CHUNK_LEN));
            EXPECT_TRUE(st.indices[c].untouched(THRESH_CHUNK_LEN));
        }
    }
}

// Every Drivers test runs once for each value in kThreads.
INSTANTIATE_TEST_SUITE_P(Threads, Drivers, ::testing::ValuesIn(kThreads));

}  // namespace

// The exported range and batch kernels against the independent reference, on
// adversarial data and the special squared thresholds. Run once per forced
// instruction set by CTest.
#include <gtest/gtest.h>

#include <cmath>

#include "canary.h"
#include "reference.h"
#include "thresh/thresh.h"

namespace {

// Runs count_thresh, copy_above, copy_batch and count_thresh_avx on interleaved two-float samples
// and compares the first three with results computed by the ref helpers. The range tests share one
// lazily built block and address it by absolute sample numbers, while the batch tests pass a
// pointer to their first sample and derive numbering from a chunk number and batch length. Output
// buffers mostly carry canaries, so a test checks both what was written and that neighbouring
// elements stayed as they were.
constexpr uint32_t kLen = 8192;
// Built on the first call and then reused, so the tests read the same samples and must not modify
// them.
const std::vector<float> &block() {
    static const std::vector<float> b = ref::adversarial_block(kLen, 1.5f, 0.05, 11, 1000);
    return b;
}

// Squared thresholds with their own rules: ties, zero, negative, infinite, NaN, tiny, huge.
const float kThreshSq[] = {2.25f, 0.f, -0.f, -1.f, ref::inf, ref::nan, -ref::inf,
                           ref::denorm_min, 1e-38f, ref::flt_max, 1.0f};

struct range {
    uint32_t lo, hi;
};
// The last two entries are an empty and a reversed range; both must count zero and copy nothing.
// {kLen - 5, kLen} ends exactly at the end of the block, and {17, 4113} covers 4096 samples from
// an odd start.
const range kRanges[] = {{0, kLen}, {1, 2}, {3, 40}, {999, 1001}, {17, 4113}, {kLen - 5, kLen},
                         {100, 100}, {200, 100}};

TEST(RangeKernels, CountAndCopyMatchReference) {
    const float *s = block().data();
    for (float tsq : kThreshSq) {
        for (range r : kRanges) {
            SCOPED_TRACE(testing::Message() << "thresh_sq=" << tsq << " lo=" << r.lo << " hi=" << r.hi);
            // The reference gets a pointer to the first sample plus r.lo as its first number, so
            // its indices are absolute like the kernel's. The guard matters for {200, 100}, where
            // the unsigned r.hi - r.lo would wrap to a huge length.
            const ref::result want = r.lo < r.hi ? ref::compact(s + 2 * size_t(r.lo), r.hi - r.lo, r.lo, tsq)
                                                 : ref::result{};
            const auto n = uint32_t(want.indices.size());

            canaried<uint32_t> counts(4);
            // The count belongs in slot 2; slots 0, 1 and 3 must keep their canaries.
            count_thresh(s, counts.data(), 2, r.lo, r.hi, tsq);
            EXPECT_EQ(counts[2], n);
            EXPECT_TRUE(counts.untouched(0, 2));
            EXPECT_TRUE(counts.untouched(3));

            // Output starts at an odd position with canaries on both sides.
            const uint32_t offsets[3] = {0xffffffff, 3, 0xffffffff};
            // Slot 1 of offsets is 3, so indices begin at element 3 and values at float 6, two
            // floats per sample. The extra 8 samples leave room after the output even when the
            // whole block is kept.
            canaried<float> values(2 * (kLen + 8));
            canaried<uint32_t> indices(kLen + 8);
            copy_above(s, values.data(), indices.data(), offsets, 1, r.lo, r.hi, tsq);
            EXPECT_TRUE(values.untouched(0, 6));
            EXPECT_TRUE(indices.untouched(0, 3));
            EXPECT_TRUE(same_bytes(values.data() + 6, want.values));
            EXPECT_TRUE(same_bytes(indices.data() + 3, want.indices));
            EXPECT_TRUE(values.untouched(6 + 2 * n));
            EXPECT_TRUE(indices.untouched(3 + n));
        }
    }
}

// The block of samples on which a contracted (FMA) or double-precision test
// decides differently: a build without -ffp-contract=off fails here.
TEST(RangeKernels, NearThresholdIsRoundedLikeTheSpecSays) {
    const float tsq = 2.25f;
    const auto near = ref::near_threshold_samples(tsq, 3000, 1000, 5);
    std::vector<float> s;
    size_t fma_differs = 0, exact = 0;
    for (auto [x, y] : near) {
        s.push_back(x);
        s.push_back(y);
        exact += ref::kept(x, y, tsq);
        fma_differs += ref::kept(x, y, tsq) != ref::kept_fma_x(x, y, tsq);
    }
    // Stops the test unless more than 100 samples separate the two roundings, since otherwise a
    // matching count would prove little.
    ASSERT_GT(fma_differs, 100u) << "fixture lost its teeth";
    const auto n = uint32_t(near.size());
    uint32_t count = 0;
    count_thresh(s.data(), &count, 0, 0, n, tsq);
    EXPECT_EQ(count, exact);

    const ref::result want = ref::compact(s.data(), n, 0, tsq);
    canaried<float> values(2 * n + 2);
    canaried<uint32_t> indices(n + 1);
    uint32_t kept = 0;
    copy_batch(s.data(), values.data(), indices.data(), 0, &kept, n, tsq);
    ASSERT_EQ(kept, want.indices.size());
    EXPECT_TRUE(same_bytes(values.data(), want.values));
    EXPECT_TRUE(same_bytes(indices.data(), want.indices));
}

TEST(BatchKernel, LengthsAroundVectorWidthsAndSpecialThresholds) {
    const float *s = block().data();
    for (float tsq : kThreshSq) {
        for (uint32_t len = 0; len <= 2 * 16 + 1; ++len) {
            for (uint32_t start : {0u, 1u, 7u}) {
                SCOPED_TRACE(testing::Message() << "thresh_sq=" << tsq << " len=" << len << " start=" << start);
                // The kernel is called with chunk 5 and batch length len, so its numbering starts
                // at 5 * len; for len 33 that is 165.
                const ref::result want = ref::compact(s + 2 * start, len, 5 * len, tsq);
                canaried<float> values(2 * len + 4);
                canaried<uint32_t> indices(len + 2);
                // A nonzero start value shows that the kernel stores the count itself, even for
                // len 0, where it must become 0.
                uint32_t kept = 0xdeadbeef;
                copy_batch(s + 2 * start, values.data(), indices.data(), 5, &kept, len, tsq);
                // Must be fatal, because kept is used below as the position where the canaries
                // start.
                ASSERT_EQ(kept, want.indices.size());
                EXPECT_TRUE(same_bytes(values.data(), want.values));
                EXPECT_TRUE(same_bytes(indices.data(), want.indices));
                EXPECT_TRUE(values.untouched(2 * kept));
                EXPECT_TRUE(indices.untouched(kept));
            }
        }
    }
}

TEST(BatchKernel, NumbersAreBlockNumbersAndWrap) {
    // Every sample kept: the numbers run from chunk * batch_len, modulo 2^32.
    std::vector<float> s(2 * 64, 3.f);
    struct numbering {
        uint32_t chunk, batch_len, first;
    };
    // 0x4000001 * 64 is 2^32 + 64, which wraps to 64. 0xffffffff * 64 wraps to 0xffffffc0, so the
    // last of its 64 samples is numbered 0xffffffff.
    for (numbering c : {numbering{3, 64, 192}, numbering{0x4000001u, 64, 64}, numbering{0xffffffffu, 64, 0xffffffc0u}}) {
        canaried<uint32_t> indices(c.batch_len + 1);
        std::vector<float> values(2 * c.batch_len);
        uint32_t kept = 0;
        copy_batch(s.data(), values.data(), indices.data(), c.chunk, &kept, c.batch_len, 1.f);
        ASSERT_EQ(kept, c.batch_len);
        for (uint32_t k = 0; k < kept; ++k) ASSERT_EQ(indices[k], uint32_t(c.first + k)) << k;
        EXPECT_TRUE(same_bytes(values.data(), s));
    }
    // A chunk of the real plan: chunk 3 numbers its samples from 393216.
    std::vector<float> big(2 * size_t(THRESH_CHUNK_LEN), 0.f);
    // Sets the first float of sample 5, giving 2 * 2 + 0 = 4, above the threshold of 1; the other
    // samples stay at zero and are dropped.
    big[2 * 5] = 2.f;
    std::vector<float> values(2 * size_t(THRESH_CHUNK_LEN));
    std::vector<uint32_t> indices(THRESH_CHUNK_LEN);
    uint32_t kept = 0;
    copy_batch(big.data(), values.data(), indices.data(), 3, &kept, THRESH_CHUNK_LEN, 1.f);
    ASSERT_EQ(kept, 1u);
    EXPECT_EQ(indices[0], 393216u + 5);
}

TEST(EmptyEntryPoint, CountThreshAvxTouchesNothing) {
    canaried<uint32_t> counts(2);
    const float s[4] = {9.f, 9.f, 9.f, 9.f};
    // Both samples have a squared magnitude of 162, well above 1, so a kernel that really counted
    // would store 2 and disturb the canary.
    count_thresh_avx(s, counts.data(), 0, 0, 2, 1.f);
    EXPECT_TRUE(counts.untouched(0));
}

}  // namespace

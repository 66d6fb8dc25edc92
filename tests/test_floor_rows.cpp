// The noise floor's measuring in every kernel row of this build against the
// scalar row and an independent reference, white box (rows this machine cannot
// run report skipped): every length from 0 to two vectors of the widest row
// plus one, misaligned samples and outputs, canaries past the outputs, the
// corner values of IEEE 754 (NaN of either sign, infinities, subnormals, -0.0)
// and brackets whose edges are powers that occur, so ties at lo and hi count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "canary.h"
#include "kernels/dispatch.h"
#include "reference.h"

namespace {

using thresh_impl::kernel_row;
using thresh_impl::measure_counts;

bool supported(const kernel_row *row) {
    for (const kernel_row *r : thresh_impl::supported_rows())
        if (r == row) return true;
    return false;
}

// What a row must produce for samples[0 .. 2n-1], by the rule written out.
struct expected {
    std::vector<uint32_t> powers, aside;
    uint32_t below = 0, finite = 0;
};

expected reference(const float *samples, uint32_t n, uint32_t lo, uint32_t hi) {
    expected e;
    for (uint32_t k = 0; k < n; ++k) {
        const float xx = samples[2 * k] * samples[2 * k];
        const float yy = samples[2 * k + 1] * samples[2 * k + 1];
        const float power = xx + yy;
        const uint32_t b = ref::bits(power) & 0x7FFFFFFFu;
        e.powers.push_back(b);
        e.below += b < lo;
        e.finite += !std::isnan(power) && !std::isinf(power);
        if (b >= lo && b < hi) e.aside.push_back(b);
    }
    return e;
}

// The brackets tried: none, around the noise's powers, every finite power,
// only the non-finite ones, zeros and subnormals, and edges on powers that
// occur (one tie at lo, one just past hi).
std::vector<std::pair<uint32_t, uint32_t>> brackets(const std::vector<uint32_t> &powers) {
    std::vector<std::pair<uint32_t, uint32_t>> b = {
        {0, 0},
        {ref::bits(0.2f), ref::bits(0.3f)},
        {0, 0x7F800000u},
        {0x7F800000u, 0x7FFFFFFFu},
        {0, 0x00800000u},
        {ref::bits(0.3f), ref::bits(0.2f)},  // lo above hi: nothing is set aside
    };
    for (size_t i = 0; i + 1 < powers.size() && b.size() < 12; i += powers.size() / 5 + 1) {
        const uint32_t p = powers[i], q = powers[i + 1];
        if (p >= 0x7F800000u || q >= 0x7F800000u) continue;
        b.push_back({std::min(p, q), std::max(p, q)});
        b.push_back({p, p + 1});
    }
    return b;
}

class FloorRows : public ::testing::TestWithParam<const kernel_row *> {
  protected:
    void SetUp() override {
        if (!supported(GetParam())) GTEST_SKIP() << GetParam()->name << ": this machine cannot run the row";
    }

    // Runs the row and the scalar row over the n samples at s with outputs
    // shifted by out_shift, and checks both against the reference.
    static void check(const kernel_row &row, const float *s, uint32_t n, uint32_t lo, uint32_t hi,
                      uint32_t out_shift) {
        const expected want = reference(s, n, lo, hi);
        for (const kernel_row *r : {&row, &thresh_impl::scalar_row}) {
            SCOPED_TRACE(testing::Message() << "measured by " << r->name);
            canaried<uint32_t> powers(n + out_shift + 2), aside(n + out_shift + 2);
            measure_counts got{1, 2, 3};  // the row adds to what is there
            r->measure(s, n, lo, hi, powers.data() + out_shift, aside.data() + out_shift, &got);
            got.below -= 1;
            got.finite -= 2;
            got.set_aside -= 3;
            ASSERT_EQ(got.below, want.below);
            ASSERT_EQ(got.finite, want.finite);
            ASSERT_EQ(got.set_aside, want.aside.size());
            EXPECT_TRUE(same_bytes(powers.data() + out_shift, want.powers));
            EXPECT_TRUE(same_bytes(aside.data() + out_shift, want.aside));
            EXPECT_TRUE(powers.untouched(0, out_shift));
            EXPECT_TRUE(powers.untouched(out_shift + n));
            // Positions of aside between the count and n may hold anything; none before or past.
            EXPECT_TRUE(aside.untouched(0, out_shift));
            EXPECT_TRUE(aside.untouched(out_shift + n));
        }
    }
};

TEST_P(FloorRows, EveryLengthAndMisalignmentMatchesTheReference) {
    const kernel_row &row = *GetParam();
    const auto block = ref::adversarial_block(4096, 0.6f, 0.1, 21, 97);
    const expected all = reference(block.data(), 4096, 0, 0);
    constexpr uint32_t kMaxLen = 2 * 16 + 1;  // two vectors of the widest row (AVX-512: 16 samples), plus one
    for (const auto &[lo, hi] : brackets(all.powers)) {
        for (uint32_t len = 0; len <= kMaxLen; ++len) {
            for (uint32_t in_shift : {0u, 1u, 3u}) {      // samples: misaligned by 8 and 24 bytes
                for (uint32_t out_shift : {0u, 1u, 5u}) {  // outputs by 4 and 20 bytes
                    SCOPED_TRACE(testing::Message() << row.name << " lo=" << lo << " hi=" << hi << " len=" << len
                                                    << " in+" << in_shift << " out+" << out_shift);
                    // Vary the data with the length, so every lane sees every kind of value.
                    check(row, block.data() + 2 * (in_shift + 11 * len), len, lo, hi, out_shift);
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

// Long ranges: noise with the corner values scattered through it, and a range
// of corner values only, under every bracket (so nothing, some or every power
// is set aside in long stretches).
TEST_P(FloorRows, LongRangesMatchTheReference) {
    const kernel_row &row = *GetParam();
    constexpr uint32_t n = 20011;
    const auto noise = ref::adversarial_block(n, 0.6f, 0.05, 23);
    std::vector<float> corners;
    const auto specials = ref::special_samples();
    for (uint32_t k = 0; k < n; ++k) {
        const auto &[x, y] = specials[(k * 7) % specials.size()];
        corners.insert(corners.end(), {x, y});
    }
    for (const std::vector<float> *range : {&noise, const_cast<const std::vector<float> *>(&corners)}) {
        const expected all = reference(range->data(), n, 0, 0);
        for (const auto &[lo, hi] : brackets(all.powers)) {
            SCOPED_TRACE(testing::Message() << row.name << " lo=" << lo << " hi=" << hi);
            check(row, range->data(), n, lo, hi, 1);
            if (HasFatalFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Built, FloorRows, ::testing::ValuesIn(thresh_impl::built_rows().begin(),
                                                               thresh_impl::built_rows().end()),
                         [](const auto &info) { return std::string(info.param->name); });

}  // namespace

/*
 * Checks the in-place and the two-array exclusive prefix sum against the same hand-computed
 * offsets and totals, with a guard element past the end of each output.
 */
#include <gtest/gtest.h>

#include <vector>

#include "thresh/thresh.h"

namespace {

// offsets[i] is the sum of the items before i, so it has as many entries as items; sums wrap
// modulo 2^32.
struct scan_case {
    std::vector<uint32_t> items, offsets;
    uint32_t total;
};

class PrefixSum : public ::testing::TestWithParam<scan_case> {};

TEST_P(PrefixSum, InPlaceAndOutOfPlaceAgree) {
    const scan_case &c = GetParam();
    const auto n = uint32_t(c.items.size());

    std::vector<uint32_t> in_place = c.items;
    in_place.push_back(0xdeadbeef);  // canary
    EXPECT_EQ(excl_prefix_sum(in_place.data(), n), c.total);
    EXPECT_EQ(std::vector<uint32_t>(in_place.begin(), in_place.begin() + n), c.offsets);
    EXPECT_EQ(in_place[n], 0xdeadbeefu);

    const std::vector<uint32_t> items = c.items;
    std::vector<uint32_t> sums(n + 1, 0xdeadbeef);
    EXPECT_EQ(rw_excl_prefix_sum(items.data(), sums.data(), n), c.total);
    EXPECT_EQ(std::vector<uint32_t>(sums.begin(), sums.begin() + n), c.offsets);
    EXPECT_EQ(sums[n], 0xdeadbeefu);
    EXPECT_EQ(items, c.items);  // never written
}

// The last two cases overflow: 4294967295 + 2 gives total 1, and 0x80000000 twice brings the third
// offset back to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrefixSum,
    ::testing::Values(scan_case{{42}, {0}, 42},
                      scan_case{{5, 0, 7, 1, 0, 0, 2, 9}, {0, 5, 5, 12, 13, 13, 13, 15}, 24},
                      scan_case{{4294967295u, 2}, {0, 4294967295u}, 1},
                      scan_case{{0x80000000u, 0x80000000u, 3}, {0, 0x80000000u, 0}, 3}));

// The arrays start nonzero so that a stray 0 written to the first element would show.
TEST(PrefixSum, EmptyTouchesNothing) {
    uint32_t items[2] = {7, 8}, sums[2] = {9, 10};
    EXPECT_EQ(excl_prefix_sum(items, 0), 0u);
    EXPECT_EQ(rw_excl_prefix_sum(items, sums, 0), 0u);
    EXPECT_EQ(items[0], 7u);
    EXPECT_EQ(sums[0], 9u);
}

}  // namespace

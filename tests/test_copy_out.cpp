// The copy-out of staged kept samples, white box: the streaming one
// (kernels/copy_out_sse2.cpp) and its plain twin against the samples and
// numbers written out directly, for every count up to past two vectors' worth
// and some long ones, every alignment of the output a caller may pass, numbers
// that cross 2^32 and wrap at 2^64, and canaries right after the output.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "canary.h"
#include "kernels/copy_out.h"

namespace {

// The copy-outs under test, by name.
struct copy_case {
    const char *name;
    void (*copy)(const float *, const uint32_t *, uint32_t, uint64_t, float *, uint64_t *);
};

void plain(const float *values, const uint32_t *local, uint32_t count, uint64_t number, float *out_values,
           uint64_t *out_indices) {
    thresh_impl::copy_out(values, local, count, number, out_values, out_indices);
}
void streaming_numbers(const float *values, const uint32_t *local, uint32_t count, uint64_t number, float *out_values,
                       uint64_t *out_indices) {
    thresh_impl::copy_out_streaming(values, local, count, number, false, out_values, out_indices);
}
void streaming_all(const float *values, const uint32_t *local, uint32_t count, uint64_t number, float *out_values,
                   uint64_t *out_indices) {
    thresh_impl::copy_out_streaming(values, local, count, number, true, out_values, out_indices);
}

const copy_case kCopies[] = {
    {"plain", plain}, {"streaming_numbers", streaming_numbers}, {"streaming_all", streaming_all}};

class CopyOut : public ::testing::TestWithParam<copy_case> {
  protected:
    void SetUp() override {
#ifndef __SSE2__
        if (GetParam().copy != plain) GTEST_SKIP() << "no streaming stores on this target: copy_out stands in";
#endif
    }
};

TEST_P(CopyOut, EveryCountAndAlignmentWritesTheStagedSamplesAndNothingPast) {
    std::vector<uint32_t> counts;
    for (uint32_t c = 0; c <= 40; ++c) counts.push_back(c);
    for (uint32_t c : {63u, 64u, 65u, 1000u, 4099u}) counts.push_back(c);
    const uint64_t numbers[] = {0, 7, (uint64_t(1) << 32) - 3, UINT64_MAX - 5};
    std::mt19937 rng(5);
    for (uint32_t count : counts) {
        std::vector<float> values(2 * count);
        std::vector<uint32_t> local(count);
        for (auto &v : values) v = std::uniform_real_distribution<float>(-2.f, 2.f)(rng);
        for (uint32_t m = 0, at = 0; m < count; ++m) local[m] = at += 1 + rng() % 5;  // ascending, as staged
        for (uint64_t number : numbers)
            for (uint32_t value_shift = 0; value_shift < 4; ++value_shift)  // 0, 4, 8 and 12 bytes past 16
                for (uint32_t index_shift = 0; index_shift < 2; ++index_shift) {
                    canaried<float> out_values(2 * count + value_shift + 8);
                    canaried<uint64_t> out_indices(count + index_shift + 4);
                    GetParam().copy(values.data(), local.data(), count, number, out_values.data() + value_shift,
                                    out_indices.data() + index_shift);
                    SCOPED_TRACE(::testing::Message() << "count " << count << ", number " << number
                                                      << ", values +" << value_shift << ", indices +" << index_shift);
                    ASSERT_TRUE(out_values.untouched(0, value_shift));
                    ASSERT_TRUE(out_indices.untouched(0, index_shift));
                    if (count)  // an empty vector's data() may be null, which memcmp does not take
                        ASSERT_EQ(std::memcmp(out_values.data() + value_shift, values.data(), values.size() * 4), 0);
                    for (uint32_t m = 0; m < count; ++m)
                        ASSERT_EQ(out_indices[index_shift + m], number + local[m]) << "entry " << m;
                    ASSERT_TRUE(out_values.untouched(value_shift + 2 * count)) << "wrote past the values";
                    ASSERT_TRUE(out_indices.untouched(index_shift + count)) << "wrote past the numbers";
                }
    }
}

INSTANTIATE_TEST_SUITE_P(Copies, CopyOut, ::testing::ValuesIn(kCopies),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

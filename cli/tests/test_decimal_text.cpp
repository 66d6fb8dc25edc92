// decimal::put_number and put_float against std::to_chars, the text CSV output has always had:
// numbers at every digit count's edges and a stride through them; every positive float of the
// binades worked out by hand, strides through the negative ones and through all 2^32 bit patterns
// for the rest, and the floats at the edges of each rule. DISABLED_AllBitPatterns, run on request
// (a minute on 4 threads), checks all 2^32.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include <omp.h>

#include "writers/decimal_text.hpp"

namespace {

using detect::decimal::kFloatChars;
using detect::decimal::kNumberRoom;
using detect::decimal::put_number;
using detect::decimal::kFloatRoom;
using detect::decimal::put_float;

constexpr char kCanary = '\x5a';

// "" when put_float writes what std::to_chars writes for the float of `bits`, within kFloatRoom and
// no further; otherwise what differs.
std::string mismatch(std::uint32_t bits) {
  const float v = std::bit_cast<float>(bits);
  char want[kFloatChars];
  const auto [want_end, ec] = std::to_chars(want, want + kFloatChars, v);
  if (ec != std::errc()) return "std::to_chars needs more than " + std::to_string(kFloatChars) + " characters";
  char got[kFloatRoom + 8];
  std::memset(got, kCanary, sizeof got);
  const char *got_end = put_float(got, v);
  const std::string w(want, want_end), g(got, static_cast<std::size_t>(got_end - got));
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(bits));
  if (w != g) return std::string(hex) + ": std::to_chars '" + w + "', put_float '" + g + "'";
  for (std::size_t i = kFloatRoom; i < sizeof got; ++i)
    if (got[i] != kCanary) return std::string(hex) + ": wrote past its room";
  return "";
}

// "" when put_number writes what std::to_chars writes for `n`, within kNumberRoom and no further.
std::string number_mismatch(std::uint64_t n) {
  char want[20];
  char *want_end = std::to_chars(want, want + sizeof want, n).ptr;
  char got[kNumberRoom + 8];
  std::memset(got, kCanary, sizeof got);
  const char *got_end = put_number(got, n);
  const std::string w(want, want_end), g(got, static_cast<std::size_t>(got_end - got));
  if (w != g) return "std::to_chars '" + w + "', put_number '" + g + "'";
  for (std::size_t i = kNumberRoom; i < sizeof got; ++i)
    if (got[i] != kCanary) return w + ": wrote past its room";
  return "";
}

TEST(DecimalText, NumbersAtEachDigitCountsEdges) {
  for (std::uint64_t ten = 1;; ten *= 10) {
    for (std::uint64_t d = 0; d < 3; ++d) {
      EXPECT_EQ(number_mismatch(ten + d), "");
      EXPECT_EQ(number_mismatch(ten - d), "");
      EXPECT_EQ(number_mismatch(2 * ten - d), "");
      EXPECT_EQ(number_mismatch(9 * ten + d), "");
    }
    if (ten > UINT64_MAX / 10) break;
  }
  for (std::uint64_t d = 0; d < 3; ++d) EXPECT_EQ(number_mismatch(UINT64_MAX - d), "");
}

TEST(DecimalText, AStrideThroughTheNumbers) {
  // All of 0 .. 2^20, then strides of odd, growing steps up to 2^64 - 1, crossing every digit count.
  for (std::uint64_t n = 0; n <= 1u << 20; ++n) ASSERT_EQ(number_mismatch(n), "");
  for (std::uint64_t n = 1u << 20, step = 1; n < UINT64_MAX - step; n += step, step += step / 64 + 2)
    ASSERT_EQ(number_mismatch(n), "");
}

// Checks the patterns first, first + stride, ... below `end` on the team; the first few
// mismatches are reported.
void check_patterns(std::uint64_t first, std::uint64_t end, std::uint64_t stride) {
  std::atomic<int> failures{0};
  const std::int64_t count = static_cast<std::int64_t>((end - first + stride - 1) / stride);
#pragma omp parallel for schedule(dynamic, 1 << 16)
  for (std::int64_t i = 0; i < count; ++i) {
    const std::string why = mismatch(static_cast<std::uint32_t>(first + static_cast<std::uint64_t>(i) * stride));
    if (!why.empty() && failures++ < 10) {
#pragma omp critical
      ADD_FAILURE() << why;
    }
  }
  EXPECT_EQ(failures.load(), 0);
}

// The bit pattern of 2^e, a normal float.
constexpr std::uint32_t power_of_two(int e) { return static_cast<std::uint32_t>(e + 127) << 23; }

TEST(DecimalText, EveryPositiveFloatOfTheBinadesWorkedOut) {
  check_patterns(power_of_two(detect::decimal::detail::kLowest), power_of_two(detect::decimal::detail::kHighest + 1),
                 1);
}

TEST(DecimalText, NegativeFloatsOfThoseBinades) {
  // The sign is one character before the same digits: a prime stride through them suffices.
  check_patterns(0x80000000u | power_of_two(detect::decimal::detail::kLowest),
                 0x80000000u | power_of_two(detect::decimal::detail::kHighest + 1), 61);
}

TEST(DecimalText, AStrideThroughEveryBitPattern) {
  // Zeros, subnormals, the binades left to std::to_chars, infinities and NaNs, both signs.
  check_patterns(0, std::uint64_t{1} << 32, 4093);
}

TEST(DecimalText, EdgesOfEachRule) {
  const float cases[] = {
      0.0f, -0.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
      std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min(),
      std::numeric_limits<float>::min(), std::numeric_limits<float>::max(),
      // Powers of two (their neighbour below is nearer) and their neighbours.
      1.0f, 0.5f, 2.0f, 16777216.0f, 0x1p-14f, 0x1p-15f, std::nextafter(1.0f, 0.0f), std::nextafter(1.0f, 2.0f),
      std::nextafter(0x1p-14f, 0.0f), std::nextafter(0x1p-14f, 1.0f), std::nextafter(16777216.0f, 0.0f),
      // Integers: exact, or scientific when shorter.
      3.0f, 10.0f, 100.0f, 1000000.0f, 1234567.0f, 10000000.0f, 8388607.0f, 8388609.0f,
      // Where fixed and scientific tie or part: 0.0001 to 0.001 with one digit or more.
      0.001f, 0.0001f, 0.0002f, 0.00012f, 0.00099f, 0.000123456f, 0.0012345678f,
      // Ties between grids and digits carried over: 9.999999..., 0.1, 0.3 (a float's 9th digit).
      9.9999990f, 9.99999905f, 0.1f, 0.3f, 0.30000001f, 0.99999994f, 1.00000012f, 123456.789f, -7.5f,
      // What 8-bit samples convert to.
      -1.0f, 1.0f / 127.5f, 127.0f / 127.5f, -128.0f / 128.0f, 1.0f / 128.0f, 127.5f, -127.5f};
  for (const float v : cases) EXPECT_EQ(mismatch(std::bit_cast<std::uint32_t>(v)), "") << v;
}

// Disabled by default, a minute's work: --gtest_also_run_disabled_tests --gtest_filter=*AllBitPatterns.
TEST(DecimalText, DISABLED_AllBitPatterns) { check_patterns(0, std::uint64_t{1} << 32, 1); }

}  // namespace

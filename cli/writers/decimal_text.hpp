// The decimal text of sample numbers and floats as the CSV writer prints them: the very bytes
// std::to_chars writes (for a float, the shortest text that reads back to it), made faster: about
// twice for the floats kept samples hold. cli/tests/test_decimal_text.cpp checks them against
// std::to_chars, every float of the fast path among them.
#pragma once

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

// Words of digits are stored as they lie in a register, their first character in the lowest byte.
static_assert(std::endian::native == std::endian::little, "decimal_text stores words of digits little-endian");

namespace detect::decimal {

// The room put_number needs at its pointer: 20 digits at most, and scratch past them.
inline constexpr std::size_t kNumberRoom = 24;
// The longest text put_float writes: "-1.17549435e-38".
inline constexpr std::size_t kFloatChars = 15;
// The room put_float needs at its pointer: past the text it may leave scratch, which later text
// overwrites, since fixed-size copies cost less than copies of the text's exact length.
inline constexpr std::size_t kFloatRoom = 32;

namespace detail {

inline constexpr std::uint64_t kPow10[20] = {1,
                                             10,
                                             100,
                                             1000,
                                             10000,
                                             100000,
                                             1000000,
                                             10000000,
                                             100000000,
                                             1000000000,
                                             10000000000,
                                             100000000000,
                                             1000000000000,
                                             10000000000000,
                                             100000000000000,
                                             1000000000000000,
                                             10000000000000000,
                                             100000000000000000,
                                             1000000000000000000,
                                             10000000000000000000u};

// The decimal digits of `v`, at least 1: from its bits, log10 2 being about 1233 / 4096.
inline int digit_count(std::uint64_t v) {
  const int t = (std::bit_width(v | 1) * 1233) >> 12;  // floor(log10 v) or one more
  return t + 1 - ((v | 1) < kPow10[t]);  // 0 has 1 digit, as 1 has
}

// The 8 decimal digits of `v` < 10^8, zeros first, as characters in a word, the first in its lowest
// byte: the halves, quarters and digits split in lanes of one register, not one after another.
inline std::uint64_t eight_digits(std::uint64_t v) {
  std::uint64_t x = v / 10000 | (v % 10000) << 32;                        // 4 digits a lane
  std::uint64_t y = ((x * 10486) >> 20) & 0x0000007f0000007fu;            // / 100 in each lane
  x = y | (x - y * 100) << 16;                                           // 2 digits a lane
  y = ((x * 103) >> 10) & 0x000f000f000f000fu;                            // / 10 in each lane
  x = y | (x - y * 10) << 8;                                             // 1 digit a lane
  return x + 0x3030303030303030u;
}

// Writes the `n` (1 to 8) last digits of `v` < 10^8 at `p`, with 8 - n bytes of scratch after them.
inline void put_up_to_8_digits(char *p, std::uint64_t v, int n) {
  const std::uint64_t word = eight_digits(v) >> 8 * (8 - n);
  std::memcpy(p, &word, sizeof word);
}

// The binades of the fast path: floats in [2^kLowest, 2^(kHighest + 1)). Below, scientific text
// is always the shorter; above, floats are integers whose text std::to_chars decides.
inline constexpr int kLowest = -14, kHighest = 23;

inline constexpr std::uint64_t kPow5[13] = {1,       5,        25,        125,        625,        3125,     15625,
                                            78125,   390625,   1953125,   9765625,    48828125, 244140625};

// std::to_chars's text of `v` at `p`, for the floats put_float leaves to it: out of line, so that
// put_float stays small enough to be inlined where rows are formatted.
[[gnu::noinline, gnu::cold]] inline char *rare_float(char *p, float v) { return std::to_chars(p, p + kFloatChars, v).ptr; }

}  // namespace detail

// Writes `n` in decimal at `p` (kNumberRoom characters of room) exactly as std::to_chars does;
// returns the end. The 8 digits below 10^8 are split in one register, not two at a time.
inline char *put_number(char *p, std::uint64_t n) {
  using namespace detail;
  const std::uint64_t high = n / kPow10[8], low = n - high * kPow10[8];
  if (high == 0) {
    const int digits = digit_count(low);
    put_up_to_8_digits(p, low, digits);
    return p + digits;
  }
  if (high < 10) {
    *p = static_cast<char>('0' + high);
    put_up_to_8_digits(p + 1, low, 8);
    return p + 9;
  }
  p = std::to_chars(p, p + 12, high).ptr;  // high < 2^64 / 10^8 has 12 digits at most
  put_up_to_8_digits(p, low, 8);
  return p + 8;
}

// Writes `v` at `p` (kFloatRoom characters of room) exactly as std::to_chars(p, p + kFloatChars, v)
// does, the shortest text that reads back to `v` (the nearest such, ties to even; fixed notation
// unless scientific is shorter); returns the end. Normal floats of magnitude in [2^-14, 2^24), not
// a power of two nor an integer, are worked out here; the rest, and fixed text longer than
// scientific, are left to std::to_chars.
inline char *put_float(char *p, float v) {
  using namespace detail;
  const auto bits = std::bit_cast<std::uint32_t>(v);
  const std::uint32_t fraction = bits & 0x7fffffu;
  const int b = static_cast<int>((bits >> 23) & 0xffu) - 127;  // |v| in [2^b, 2^(b + 1))
  // A power of two has a neighbour below twice as near as the one above: left to std::to_chars.
  if (b < kLowest || b > kHighest || fraction == 0) return rare_float(p, v);
  // |v| = m 2^-s exactly, and the floats either side lie 2^-s away. The grid of 10^-F with
  // F = ceil(s log10 2) is as fine as that spacing or finer, and its tenth (10^(1 - F)) coarser.
  const std::uint32_t m = fraction | 0x800000u;
  const int s = 23 - b;
  const int F = -((-s * 78913) >> 18);  // ceil(s log10 2): 78913 / 2^18 is log10 2 closely enough for |s| < 1650
  const int k = s - F;
  // In units of 10^-F 2^-(k+1): |v| = 2A, and a decimal nearer than W = 5^F reads back to v. One
  // at exactly W, halfway to a neighbour, would need s + 1 binary places: more than F decimal
  // places hold, so no tie with a neighbour arises here.
  const std::uint64_t W = kPow5[F];
  const std::uint64_t A = m * W;  // < 2^53
  // The fine grid (10^-F): |v| = Q0 2^(k+1) + 2 r0. Its nearest point (ties to even) is within
  // half its spacing, so within W: it always reads back.
  const std::uint64_t Q0 = A >> k, r0 = A & ((std::uint64_t{1} << k) - 1), half = std::uint64_t{1} << k;
  std::uint64_t N = Q0 + ((2 * r0 > half) | ((2 * r0 == half) & Q0));
  int f = F;
  // The tenth grid holds at most one point within W of v, the interval being narrower than its
  // spacing; when it does, that point, without its trailing zeros, is the shortest text.
  const std::uint64_t Q1 = Q0 / 10, D1 = std::uint64_t{20} << k;
  const std::uint64_t R1 = ((Q0 - 10 * Q1) << (k + 1)) + 2 * r0;  // |v| = Q1 D1 + R1
  const std::uint64_t up = D1 - R1;
  const std::uint64_t dist = R1 < up ? R1 : up;
  const bool tenth = (F > 0) & (dist < W);
  // Chosen by a mask, not a branch: which grid holds the text is a coin toss from one float to the
  // next, and a branch mispredicted would cost more than the work of both.
  const std::uint64_t pick = 0 - static_cast<std::uint64_t>(tenth);
  N ^= (N ^ (Q1 + (R1 >= up))) & pick;
  f = F - static_cast<int>(tenth);
  for (; f > 0 && N % 10 == 0; --f) N /= 10;
  if (f == 0) return rare_float(p, v);  // an integer, fixed or scientific
  // N / 10^f and N % 10^f, the parts either side of the point: below 1 (b < 0) N < 10^f, since N
  // = 10^f would have lost its zeros above.
  std::uint64_t whole = 0, fraction_digits = N;
  if (b >= 0) {
    whole = N / kPow10[f];
    fraction_digits = N - whole * kPow10[f];
  } else {
    // "0.000ddd" against "d.dde-04": fixed is longer when more than 2 zeros (3 with 2 digits or
    // more) follow the point. N has no trailing zeros, so its digits are the significant ones.
    const int significant = digit_count(N);
    if (f - significant > 2 + (significant > 1)) return rare_float(p, v);
  }
  *p = '-';
  char *q = p + (bits >> 31);
  // Written 8 digits at a time, each word's scratch overwritten by what follows it.
  int whole_digits = 1;
  if (whole < 10) {
    *q = static_cast<char>('0' + whole);
  } else {
    whole_digits = digit_count(whole);  // |v| < 2^24: 8 digits at most
    put_up_to_8_digits(q, whole, whole_digits);
  }
  q += whole_digits;
  *q++ = '.';
  if (f <= 8) {
    put_up_to_8_digits(q, fraction_digits, f);
  } else {  // f <= 12
    const std::uint64_t high = fraction_digits / kPow10[8];
    put_up_to_8_digits(q, high, f - 8);
    put_up_to_8_digits(q + (f - 8), fraction_digits - high * kPow10[8], 8);
  }
  return q + f;
}

}  // namespace detect::decimal

#include "recording/datetime.hpp"

#include <cmath>
#include <cstdio>

namespace recording {

namespace {

__extension__ using u128 = unsigned __int128;  // GCC's and Clang's 128-bit integers
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr u128 kMaxTime = static_cast<u128>(INT64_MAX);

// Days from 1970-01-01 to the proleptic Gregorian date y-m-d (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The date `z` days after 1970-01-01 (H. Hinnant's civil_from_days).
void civil_from_days(std::int64_t z, std::int64_t &y, unsigned &m, unsigned &d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// The `width` decimal digits at text[at], or -1 when one is not a digit.
std::int64_t digits(std::string_view text, std::size_t at, std::size_t width) {
  std::int64_t v = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<Nanoseconds> parse_datetime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS is 19 characters, then an optional fraction, then the Z.
  if (text.size() < 20) return std::nullopt;
  static constexpr std::size_t kSepAt[] = {4, 7, 10, 13, 16};
  static constexpr char kSep[] = {'-', '-', 'T', ':', ':'};
  for (int i = 0; i < 5; ++i) {
    const char c = text[kSepAt[i]];
    if (c != kSep[i] && !(kSep[i] == 'T' && c == 't')) return std::nullopt;
  }
  const std::int64_t y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2),
                     h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  if (y < 1678 || y > 2261 || mo < 1 || mo > 12 || d < 1 ||
      d > days_in_month(y, static_cast<unsigned>(mo)) || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60)
    return std::nullopt;
  std::size_t at = 19;
  std::int64_t fraction = 0;
  if (text[at] == '.') {
    std::size_t n = 0;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++n)
      if (n < 9) fraction = fraction * 10 + (text[at] - '0');  // digits past the ninth are floored away
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) fraction *= 10;
  }
  if (at + 1 != text.size() || (text[at] != 'Z' && text[at] != 'z')) return std::nullopt;
  const std::int64_t seconds =
      days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
  return seconds * kSecond + fraction;
}

std::string format_datetime(Nanoseconds t) {
  // Floored, so that a time before 1970 still has a fraction in [0, 1) s.
  std::int64_t seconds = t / kSecond, fraction = t % kSecond;
  if (fraction < 0) {
    fraction += kSecond;
    --seconds;
  }
  std::int64_t days = seconds / 86400, rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%09lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60), static_cast<long long>(fraction));
  return text;
}

std::optional<Nanoseconds> samples_to_nanoseconds(std::uint64_t samples, double rate) {
  if (!(rate > 0) || !std::isfinite(rate)) return std::nullopt;
  // rate = mantissa * 2^exponent exactly, the mantissa a 53-bit integer made odd.
  int exponent;
  const double m = std::frexp(rate, &exponent);
  auto mantissa = static_cast<std::uint64_t>(std::ldexp(m, 53));
  exponent -= 53;
  while (mantissa % 2 == 0) {
    mantissa /= 2;
    ++exponent;
  }
  const u128 numerator = static_cast<u128>(samples) * static_cast<u128>(kSecond);  // below 2^94
  if (exponent >= 0) {
    // floor(n / (m 2^e)) = floor(floor(n / 2^e) / m), for positive integers.
    const u128 q = exponent >= 128 ? 0 : (numerator >> exponent) / mantissa;
    if (q > kMaxTime) return std::nullopt;
    return static_cast<Nanoseconds>(q);
  }
  // floor(n 2^k / m) = floor(n / m) 2^k + floor((n mod m) 2^k / m), the second in steps of 64 bits.
  int shift = -exponent;
  const u128 whole = numerator / mantissa;
  u128 rem = numerator % mantissa, result = whole;
  while (shift > 0) {
    const int step = shift < 64 ? shift : 64;
    if (result > (kMaxTime >> step)) return std::nullopt;
    const u128 widened = rem << step;  // rem < 2^53, so below 2^117
    result = (result << step) + widened / mantissa;
    rem = widened % mantissa;
    shift -= step;
  }
  if (result > kMaxTime) return std::nullopt;
  return static_cast<Nanoseconds>(result);
}

}  // namespace recording

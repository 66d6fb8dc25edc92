#include "recording/numbers.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "recording/errors.hpp"

namespace recording {

float parse_threshold(const std::string &text) {
  // strtof rounds the decimal straight to float: going through double could round twice.
  const char *begin = text.c_str();
  char *end = nullptr;
  errno = 0;
  float t = std::strtof(begin, &end);
  if (text.empty() || end != begin + text.size() || std::isspace(static_cast<unsigned char>(text[0])))
    throw UsageError("--threshold: \"" + text + "\" is not a number");
  if (std::isnan(t)) throw UsageError("--threshold: NaN keeps nothing; give a number");
  // Overflow to infinity, unlike an infinity written out, is a threshold no float holds.
  if (std::isinf(t) && errno == ERANGE)
    throw UsageError("--threshold: " + text + " is outside float's range (largest " +
                     float_text(std::numeric_limits<float>::max()) + ")");
  return t;
}

namespace {

// A finite number of dB written as the whole of `text`, or a usage error naming `option`.
double parse_db(const char *option, const std::string &text) {
  const char *begin = text.c_str();
  char *end = nullptr;
  const double db = std::strtod(begin, &end);
  if (text.empty() || end != begin + text.size() || std::isspace(static_cast<unsigned char>(text[0])) ||
      !std::isfinite(db))
    throw UsageError(std::string(option) + ": \"" + text + "\" is not a number of dB");
  return db;
}

}  // namespace

float parse_threshold_db(const std::string &text) {
  const double db = parse_db("--threshold-db", text);
  // The power of ten in double, rounded once to float; a huge D overflows either one.
  const float t = static_cast<float>(std::pow(10.0, db / 20));
  if (std::isinf(t))
    throw UsageError("--threshold-db: " + text + " dB gives a threshold outside float's range (largest " +
                     float_text(std::numeric_limits<float>::max()) + ")");
  return t;
}

std::uint64_t parse_gap(const std::string &text, std::string_view name) {
  const std::string range = "; give a number of samples from 0 to " +
                            std::to_string(std::numeric_limits<std::uint64_t>::max());
  const bool negative = text.starts_with('-');
  const char *begin = text.data() + negative, *end = text.data() + text.size();
  std::uint64_t gap = 0;
  auto [stop, ec] = std::from_chars(begin, end, gap);
  // from_chars takes no sign, space or base prefix, so "0x10" stops at the 'x'.
  if (begin == end || stop != end || !std::isdigit(static_cast<unsigned char>(*begin)))
    throw UsageError(std::string(name) + ": \"" + text + "\" is not a whole number" + range);
  if (negative && (ec != std::errc() || gap != 0)) throw UsageError(std::string(name) + ": " + text + " is negative" + range);
  if (ec != std::errc()) throw UsageError(std::string(name) + ": " + text + " is too large" + range);
  return gap;
}

double parse_rate(const std::string &text) {
  const char *begin = text.c_str();
  char *end = nullptr;
  const double rate = std::strtod(begin, &end);
  if (text.empty() || end != begin + text.size() || std::isspace(static_cast<unsigned char>(text[0])))
    throw UsageError("--rate: \"" + text + "\" is not a number");
  if (!(rate > 0) || !std::isfinite(rate))
    throw UsageError("--rate: " + text + " is not a rate; give samples per second above 0");
  return rate;
}

double parse_snr(const std::string &text) { return parse_db("--snr-db", text); }

std::string float_text(float v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace recording

#include "numbers.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common.hpp"

namespace detect {

float parse_threshold(const std::string &text) {
  // strtof rounds the decimal straight to float: going through double could round twice.
  const char *begin = text.c_str();
  char *end = nullptr;
  errno = 0;
  float t = std::strtof(begin, &end);
  if (text.empty() || end != begin + text.size() || std::isspace(static_cast<unsigned char>(text[0])))
    throw UsageError("--threshold: \"" + text + "\" is not a number");
  if (std::isnan(t)) throw UsageError("--threshold: NaN keeps nothing; give a number");
  return t;
}

std::string float_text(float v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace detect

// The option values CLI11 cannot check for us, and the text of a float.
#pragma once

#include <string>

namespace detect {

// The float nearest to the decimal `text`; throws UsageError when it is not a number or is NaN.
float parse_threshold(const std::string &text);

// The shortest decimal that reads back as `v`.
std::string float_text(float v);

}  // namespace detect

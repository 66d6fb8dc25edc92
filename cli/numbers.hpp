// The option values CLI11 cannot check for us, and the text of a float.
#pragma once

#include <cstdint>
#include <string>

namespace detect {

// The float nearest to the decimal `text`, which may round to a subnormal or zero; throws
// UsageError when it is not a number, NaN, or a finite decimal past float's range.
float parse_threshold(const std::string &text);

// The decimal whole number of samples `text`, 0 to 2^64 - 1; throws UsageError otherwise.
std::uint64_t parse_gap(const std::string &text);

// The sample rate `text` in Hz, a finite decimal above 0; throws UsageError otherwise.
double parse_rate(const std::string &text);

// The --snr-db value `text` in dB, any finite decimal; throws UsageError otherwise.
double parse_snr(const std::string &text);

// The shortest decimal that reads back as `v`.
std::string float_text(float v);

}  // namespace detect

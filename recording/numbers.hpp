// Numbers a user writes: thresholds, dB, gaps and rates, each read by one rule for every front
// end; and the text of a float.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace recording {

// The float nearest to the decimal `text`, which may round to a subnormal or zero; throws
// UsageError when it is not a number, NaN, or a finite decimal past float's range.
float parse_threshold(const std::string &text);

// The threshold 10^(D/20) for the --threshold-db value `text`, D in dB of full scale, to the
// nearest float; throws UsageError when D is not a finite number or the threshold is past
// float's range.
float parse_threshold_db(const std::string &text);

// The decimal whole number of samples `text`, 0 to 2^64 - 1; throws UsageError otherwise,
// its message naming the option `name`.
std::uint64_t parse_gap(const std::string &text, std::string_view name = "--gap");

// The sample rate `text` in Hz, a finite decimal above 0; throws UsageError otherwise.
double parse_rate(const std::string &text);

// The --snr-db value `text` in dB, any finite decimal; throws UsageError otherwise.
double parse_snr(const std::string &text);

// The shortest decimal that reads back as `v`.
std::string float_text(float v);

}  // namespace recording

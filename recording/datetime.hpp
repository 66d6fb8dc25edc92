// SigMF's capture times: RFC 3339 UTC text (core:datetime) and the time of a sample after it, in
// whole nanoseconds since 1970-01-01T00:00:00Z, computed in integers so no sample drifts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace recording {

// Nanoseconds since 1970-01-01T00:00:00Z (negative before); int64 covers 1677 to 2262.
using Nanoseconds = std::int64_t;

// The time `text` names, as core:datetime writes it: YYYY-MM-DDTHH:MM:SS[.fraction]Z (a 't' or
// 'z' allowed, a second of 60 read as the next minute's 0, as POSIX time has no leap seconds),
// a fraction of any length floored to the nanosecond; nothing when `text` is not such a time or
// lies outside the years 1678 to 2261.
std::optional<Nanoseconds> parse_datetime(std::string_view text);

// `t` as RFC 3339 UTC text with nine fraction digits: "2027-01-04T20:21:00.000000000Z".
std::string format_datetime(Nanoseconds t);

// floor(samples * 10^9 / rate): the nanoseconds `samples` samples last at `rate` samples per
// second (finite, above 0), computed exactly from the double's own value (a 53-bit integer
// times a power of two); nothing when the result passes 2^63 - 1.
std::optional<Nanoseconds> samples_to_nanoseconds(std::uint64_t samples, double rate);

}  // namespace recording

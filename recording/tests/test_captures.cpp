// The capture table and its time arithmetic, against values Python's datetime and fractions
// modules computed (floor(samples * 10^9 / Fraction(rate)), the datetime's own epoch offset).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "recording/captures.hpp"
#include "recording/datetime.hpp"

namespace {

using recording::CaptureError;
using recording::CaptureTable;
using recording::Json;
using recording::Nanoseconds;

// The optional keeps a refusal apart from a valid zero: the epoch itself parses to 0 nanoseconds,
// which must not compare equal to nothing.
struct TextCase {
  const char *text;
  std::optional<Nanoseconds> time;  // nothing: refused
};

// The accepted years are the whole ones that fit a signed 64-bit count of nanoseconds around 1970.
// The last second of 1677 would still fit, but its year does not fit entirely, so it is refused,
// as is the first second of 2262.
TEST(Datetime, ParsesRfc3339UtcAndRefusesTheRest) {
  const TextCase cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2027-01-04T20:21:00.5Z", 1799094060500000000},
      {"1955-11-05T14:00:00.000Z", -446724000000000000},  // SigMF's own example, before 1970
      {"2000-02-29T23:59:59.999999999Z", 951868799999999999},
      {"2024-12-31T23:59:60Z", 1735689600000000000},              // a leap second reads as the next minute's 0
      {"2001-01-01T00:00:00.1234567899Z", 978307200123456789},  // digits past the ninth floored away
      {"2001-01-01t00:00:00.123456789z", 978307200123456789},
      {"1678-01-01T00:00:00Z", -9214560000000000000},
      {"2261-12-31T23:59:59.999999999Z", 9214646399999999999},
      {"2001-02-29T00:00:00Z", std::nullopt},
      {"2001-04-31T00:00:00Z", std::nullopt},
      {"2001-01-01T24:00:00Z", std::nullopt},
      {"2001-01-01T00:60:00Z", std::nullopt},
      {"2001-01-01 00:00:00Z", std::nullopt},
      {"2001-01-01T00:00:00", std::nullopt},
      {"2001-01-01T00:00:00+00:00", std::nullopt},
      {"2001-01-01T00:00:00.Z", std::nullopt},
      {"2001-01-01T00:00:00ZZ", std::nullopt},
      {"2001-1-01T00:00:00Z", std::nullopt},
      {"+2001-01-01T00:00:00Z", std::nullopt},
      {"1677-12-31T23:59:59Z", std::nullopt},
      {"2262-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const TextCase &c : cases) EXPECT_EQ(recording::parse_datetime(c.text), c.time) << c.text;
}

// Times before 1970 need the seconds rounded down, not toward zero: -1 ns is second -1 plus
// 999999999 ns, hence 23:59:59.999999999 of the day before. Truncation would leave second 0 and a
// negative fraction.
TEST(Datetime, FormatsNineDigitsAndRoundTrips) {
  const std::pair<Nanoseconds, const char *> cases[] = {
      {0, "1970-01-01T00:00:00.000000000Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-446724000000000000, "1955-11-05T14:00:00.000000000Z"},
      {951868799999999999, "2000-02-29T23:59:59.999999999Z"},
      {1799094060500000000, "2027-01-04T20:21:00.500000000Z"},
  };
  for (const auto &[t, text] : cases) {
    EXPECT_EQ(recording::format_datetime(t), text);
    // The text must also parse back to the same count, so a mistake shared by neither direction
    // shows up here.
    EXPECT_EQ(recording::parse_datetime(text), t) << text;
  }
}

// The expected value is the floor of samples * 10^9 / rate, with the rate taken as exactly the
// number the double holds. For example, 5 samples at 2.4e6 last 2083.33 ns and give 2083.
TEST(Datetime, SamplesToNanosecondsIsExactFromTheDoublesValue) {
  struct Case {
    std::uint64_t samples;
    double rate;
    std::optional<Nanoseconds> ns;
  };
  // Computing in doubles would fail some of these rows: UINT64_MAX at 1e10 is
  // 1844674407370955161.5 ns, whose floor needs more digits than a double has. At the smallest
  // positive rate, 0 samples still take 0 ns while 3 samples overflow to nothing.
  const Case cases[] = {
      {0, 5e-324, 0},
      {1, 3.0, 333333333},
      {5, 2.4e6, 2083},
      {999999, 1e6, 999999000},
      {1000000, 1e6, 1000000000},
      {123456789, 2.048e6, 60281635253},
      {1000000000, 1e9 / 3, 3000000000},  // the double is below 10^9 / 3, so this is not 3000000000.000...
      {7, 0.1, 69999999999},               // 0.1 as a double is a little above 0.1
      {1, 1e300, 0},
      {UINT64_MAX, 1e10, 1844674407370955161},
      {std::uint64_t{1} << 63, 0x1p40 * 1e9, 8388608},
      {UINT64_MAX, 1e9, std::nullopt},  // past 2^63 - 1 ns
      {3, 5e-324, std::nullopt},
      {1, 0.0, std::nullopt},
      {1, -1.0, std::nullopt},
  };
  for (const Case &c : cases)
    EXPECT_EQ(recording::samples_to_nanoseconds(c.samples, c.rate), c.ns) << c.samples << " at " << c.rate;
}

TEST(Captures, SegmentsBoundariesTimesAndFrequencies) {
  const Json caps = Json::parse(R"([
    {"core:sample_start": 1000000, "core:datetime": "2027-01-04T20:00:00Z", "core:frequency": 433.92e6},
    {"core:sample_start": 1000500, "core:frequency": 868e6},
    {"core:sample_start": 1002000, "core:datetime": "2027-01-04T21:00:00.25Z"}
  ])");
  // The first capture starts exactly at the offset, the lowest start accepted. At 1e6 samples a
  // second each sample lasts 1000 ns, which the time checks below rely on.
  const CaptureTable t(caps, 1000000, 1e6);
  EXPECT_TRUE(t.informative());
  EXPECT_EQ(t.segment_of(999999), nullptr);
  EXPECT_EQ(t.segment_of(1000000)->start, 1000000u);
  EXPECT_EQ(t.segment_of(1000499)->start, 1000000u);
  EXPECT_EQ(t.segment_of(1000500)->start, 1000500u);
  // The last capture has no end: it covers every later sample number.
  EXPECT_EQ(t.segment_of(UINT64_MAX)->start, 1002000u);
  EXPECT_EQ(t.next_start(0), 1000000u);
  // The search is strictly after the given sample, so a capture's own start yields the following
  // capture's start, not itself.
  EXPECT_EQ(t.next_start(1000000), 1000500u);
  EXPECT_EQ(t.next_start(1000499), 1000500u);
  EXPECT_EQ(t.next_start(1002000), std::nullopt);
  // Time counts from the start of the sample's own capture, not from sample 0: one sample past
  // 1000000 adds 1000 ns to that capture's datetime.
  EXPECT_EQ(recording::format_datetime(*t.time_of(1000001)), "2027-01-04T20:00:00.000001000Z");
  EXPECT_EQ(t.time_of(1000500), std::nullopt);  // that capture has no datetime
  // Three samples past 1002000 add 3000 ns to the .25 second of the datetime.
  EXPECT_EQ(recording::format_datetime(*t.time_of(1002003)), "2027-01-04T21:00:00.250003000Z");
  EXPECT_EQ(t.frequency_of(1000499), 433.92e6);
  EXPECT_EQ(t.frequency_of(1000500), 868e6);
  // A frequency is not carried over from the capture before: 868e6 ends where the third capture
  // begins.
  EXPECT_EQ(t.frequency_of(1002000), std::nullopt);
  EXPECT_EQ(t.frequency_of(5), std::nullopt);

  // Without a rate there is no time, even for a sample whose capture has a datetime.
  const CaptureTable no_rate(caps, 0, std::nullopt);
  EXPECT_EQ(no_rate.time_of(1000001), std::nullopt);
  // With no captures listed, one segment still begins at the offset, so samples from 7 on have a
  // segment and sample 6 has none.
  const CaptureTable empty(Json::array(), 7, 1e6);
  EXPECT_FALSE(empty.informative());
  EXPECT_EQ(empty.segment_of(7)->start, 7u);
  EXPECT_EQ(empty.segment_of(6), nullptr);
  EXPECT_EQ(empty.next_start(7), std::nullopt);
  // A capture may start at the last number there is.
  const CaptureTable last(Json::parse(R"([{"core:sample_start": 0}, {"core:sample_start": 18446744073709551615}])"), 0,
                          std::nullopt);
  // UINT64_MAX is a real start here, so it cannot double as the mark for "no next capture"; the
  // empty optional on the next line does that.
  EXPECT_EQ(last.next_start(UINT64_MAX - 1), UINT64_MAX);
  EXPECT_EQ(last.next_start(UINT64_MAX), std::nullopt);
}

// Each row is built with offset 10, which is why a start of 9 is too early. Equal starts are
// refused too, so the order is strict, and 1.0 is refused although its value is whole.
TEST(Captures, RefusesWhatSigmfForbids) {
  const std::pair<const char *, const char *> cases[] = {
      {R"([{}])", "a capture has no core:sample_start that is an unsigned 64-bit integer"},
      {R"([{"core:sample_start": -1}])", "a capture has no core:sample_start that is an unsigned 64-bit integer"},
      {R"([{"core:sample_start": 1.0}])", "a capture has no core:sample_start that is an unsigned 64-bit integer"},
      {R"([{"core:sample_start": 9}])",
       "the capture at sample 9 starts before core:offset 10 (SigMF numbers samples from core:offset on)"},
      {R"([{"core:sample_start": 20}, {"core:sample_start": 20}])",
       "the capture at sample 20 does not come after the one before it (captures are sorted by core:sample_start)"},
      {R"([{"core:sample_start": 10, "core:datetime": "2027-01-04 20:00:00"}])",
       "the capture at sample 10: core:datetime \"2027-01-04 20:00:00\" is not a UTC time "
       "YYYY-MM-DDTHH:MM:SS[.fraction]Z of the years 1678 to 2261"},
      {R"([{"core:sample_start": 10, "core:datetime": 5}])",
       "the capture at sample 10: core:datetime 5 is not a UTC time YYYY-MM-DDTHH:MM:SS[.fraction]Z of the years "
       "1678 to 2261"},
      {R"([{"core:sample_start": 10, "core:frequency": "433.92e6"}])",
       "the capture at sample 10: core:frequency is not a number"},
  };
  for (const auto &[text, message] : cases) {
    try {
      CaptureTable(Json::parse(text), 10, 1e6);
      ADD_FAILURE() << text << " was accepted";
    } catch (const CaptureError &e) {
      // The whole message is compared, so rewording one in the table's code means changing its row
      // here.
      EXPECT_EQ(std::string(e.what()), message) << text;
    }
  }
  // A missing offset means 0, but one that is present must be an unsigned integer: negative,
  // fractional and string values throw.
  EXPECT_EQ(recording::core_offset_of(Json::parse(R"({"core:offset": 1000000})")), 1000000u);
  EXPECT_EQ(recording::core_offset_of(Json::object()), 0u);
  for (const char *bad : {R"({"core:offset": -1})", R"({"core:offset": 1.5})", R"({"core:offset": "1"})"})
    EXPECT_THROW(recording::core_offset_of(Json::parse(bad)), CaptureError) << bad;
}

}  // namespace

/*
 * Checks the time text in both directions and then as a round trip. Tests that write local time
 * first set the process's time zone through ZoneGuard, so their results do not depend on the
 * machine. Instants are given as Unix nanoseconds, which keeps the expected values independent of
 * the code under test.
 */
#include "model/json_time.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace tarnd::model {
namespace {

using std::chrono::nanoseconds;

// Central European time as a rule, so the test needs no zone files.
constexpr const char* kCET = "CET-1CEST,M3.5.0,M10.5.0/3";

// Sets TZ for one scope and puts the former state back. The environment belongs to the whole
// process, so tests that use it must not run at the same time in several threads.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The text is copied because setenv may invalidate the pointer from getenv.
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // Needed after a change to TZ, since localtime_r is not required to read the variable again.
    tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      // An unset TZ differs from an empty one: unset means the system's zone, so it must be
      // removed again.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

WallTime At(int64_t unix_ns) { return WallTime{nanoseconds{unix_ns}}; }
constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t k20240701Noon = 1'719'835'200;  // 2024-07-01T12:00:00Z
constexpr int64_t k20240115 = 1'705'361'400;      // 2024-01-15T23:30:00Z

TEST(FormatTimeTest, Rfc3339WithFewestFractionDigits) {
  ZoneGuard zone(kCET);
  struct Case {
    WallTime t;
    TimeZone zone;
    const char* want;
  };
  // Noon in July gets +02:00 and the January time +01:00, so the offset follows the instant. The
  // January row also crosses midnight into the 16th. The rows at -100'000'000 ns check rounding
  // down before 1970: the fraction is .9 of the previous second.
  const Case cases[] = {
      {WallTime{}, TimeZone::kLocal, "0001-01-01T00:00:00Z"},
      {WallTime{}, TimeZone::kUTC, "0001-01-01T00:00:00Z"},
      {At(1), TimeZone::kUTC, "1970-01-01T00:00:00.000000001Z"},
      {At(k20240701Noon * kSec), TimeZone::kUTC, "2024-07-01T12:00:00Z"},
      {At(k20240701Noon * kSec), TimeZone::kLocal, "2024-07-01T14:00:00+02:00"},
      {At(k20240115 * kSec + 500'000'000), TimeZone::kLocal, "2024-01-16T00:30:00.5+01:00"},
      {At(k20240115 * kSec + 120'000'000), TimeZone::kUTC, "2024-01-15T23:30:00.12Z"},
      {At(k20240115 * kSec + 123'456'789), TimeZone::kUTC, "2024-01-15T23:30:00.123456789Z"},
      {At(-100'000'000), TimeZone::kUTC, "1969-12-31T23:59:59.9Z"},
      {At(-100'000'000), TimeZone::kLocal, "1970-01-01T00:59:59.9+01:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatTime(c.t, c.zone), c.want);
}

TEST(FormatTimeTest, NegativeAndZeroLocalOffsets) {
  {
    // A POSIX zone string counts west as positive, so 3:30 here means an offset of -03:30. The
    // angle brackets allow a sign and digits in the name.
    ZoneGuard zone("<-0330>3:30");
    EXPECT_EQ(FormatTime(At(k20240701Noon * kSec), TimeZone::kLocal), "2024-07-01T08:30:00-03:30");
  }
  {
    // Local time with offset 0 must come out with "Z".
    ZoneGuard zone("UTC0");
    EXPECT_EQ(FormatTime(At(k20240701Noon * kSec), TimeZone::kLocal), "2024-07-01T12:00:00Z");
  }
}

TEST(ParseTimeTest, ReadsTheInstant) {
  struct Case {
    const char* in;
    WallTime want;
  };
  // The first three rows spell one instant with different offsets. The tenth fraction digit is cut
  // off, not rounded up to 790. A year-1 time at +01:00 that equals the zero instant is also read
  // as zero.
  const Case cases[] = {
      {"2024-07-01T12:00:00Z", At(k20240701Noon * kSec)},
      {"2024-07-01T14:00:00+02:00", At(k20240701Noon * kSec)},
      {"2024-07-01T08:30:00-03:30", At(k20240701Noon * kSec)},
      {"2024-01-15T23:30:00.123456789Z", At(k20240115 * kSec + 123'456'789)},
      {"2024-01-15T23:30:00.1234567899Z", At(k20240115 * kSec + 123'456'789)},
      {"2024-01-15T23:30:00.5Z", At(k20240115 * kSec + 500'000'000)},
      {"1969-12-31T23:59:59.9Z", At(-100'000'000)},
      {"0001-01-01T00:00:00Z", WallTime{}},
      {"0001-01-01T01:00:00+01:00", WallTime{}},
      {"2024-02-29T00:00:00Z", At(1'709'164'800 * kSec)},
  };
  for (const Case& c : cases) {
    Expected<WallTime> got = ParseTime(c.in);
    // Must be an ASSERT: it leaves the test before an error result is dereferenced below.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseTimeTest, RefusesWhatIsNotRfc3339) {
  // Nearly every row breaks one rule only: lower-case t or z, no zone, an offset without its colon
  // or with hour 24, a dot without digits, text after the zone, a day the month lacks, second 60.
  // The "+024" row makes sure a sign is not taken for a digit of the year.
  const char* cases[] = {
      "",
      "2024-07-01",
      "2024-07-01 12:00:00Z",
      "2024-07-01t12:00:00Z",
      "2024-07-01T12:00:00",
      "2024-07-01T12:00:00z",
      "2024-07-01T12:00:00+0200",
      "2024-07-01T12:00:00+24:00",
      "2024-07-01T12:00:00.Z",
      "2024-07-01T12:00:00ZZ",
      "2024-02-30T12:00:00Z",
      "2023-02-29T12:00:00Z",
      "2024-13-01T12:00:00Z",
      "2024-07-01T24:00:00Z",
      "2024-07-01T12:60:00Z",
      "2024-07-01T12:00:60Z",
      "+024-07-01T12:00:00Z",
      "2024-7-01T12:00:00Z",
  };
  for (const char* c : cases) {
    Expected<WallTime> got = ParseTime(c);
    ASSERT_FALSE(got.has_value()) << c;
    // Tells a syntax error from a range error, which has another message.
    EXPECT_NE(got.error().message().find("RFC 3339"), std::string::npos) << got.error().message();
  }
}

TEST(ParseTimeTest, RefusesTimesOutsideTheSupportedRange) {
  // The last row is half a second past the zero instant, so it gets no special treatment and fails
  // as out of range.
  for (const char* c : {"1500-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "0001-01-01T00:00:00.5Z"}) {
    Expected<WallTime> got = ParseTime(c);
    ASSERT_FALSE(got.has_value()) << c;
    EXPECT_NE(got.error().message().find("outside the supported range"), std::string::npos);
  }
}

TEST(TimeRoundTripTest, FormatThenParseKeepsTheInstant) {
  ZoneGuard zone(kCET);
  // The values cover the smallest fraction, an instant before 1970, and one in 2255, close to the
  // int64_t limit of about 9.22e18.
  const int64_t instants[] = {1, k20240701Noon * kSec + 7, -123'456'789, 9'000'000'000'000'000'000};
  for (int64_t ns : instants) {
    for (TimeZone z : {TimeZone::kLocal, TimeZone::kUTC}) {
      Expected<WallTime> back = ParseTime(FormatTime(At(ns), z));
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, At(ns));
    }
  }
}

}  // namespace
}  // namespace tarnd::model

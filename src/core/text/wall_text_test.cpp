/*
 * Tests the wall-clock texts and the Zone lookups beneath them with tables of exact strings for
 * zones in Europe, America and Australia, plus UTC. Most instants are given in UTC because a local
 * reading cannot tell the two halves of a repeated hour apart. The expectations rest on real zone
 * rules, so the zone database has to be readable. Lord Howe is used for its half-hour change and
 * numeric abbreviations.
 */
#include "core/text/wall_text.h"

#include <gtest/gtest.h>

#include "core/text/text_test_util.h"

namespace tarnd::core {
namespace {

using testing::Local;
using testing::MustZone;
using testing::Utc;

// Covers leftover minutes on both sides of zero. 19800 is 5 h and 1800 s, hence "UTC+5:30", and
// -1800 must keep its minus sign although its hour is 0.
TEST(UtcOffset, HoursAndLeftoverMinutes) {
  const struct {
    int64_t seconds;
    const char* want;
  } cases[] = {
      {0, "UTC+0"},          {3600, "UTC+1"},       {-10800, "UTC-3"},
      {19800, "UTC+5:30"},   {37800, "UTC+10:30"},  {-12600, "UTC-3:30"},
      {20700, "UTC+5:45"},   {50400, "UTC+14"},     {-1800, "UTC-0:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(utcOffset(c.seconds), c.want) << c.seconds;
}

// Lord Howe's abbreviations are numeric, so the offset stands alone. London in winter also has
// offset zero, but its abbreviation is GMT, so both parts remain.
TEST(ZoneName, AbbreviationWithOffsetOrOffsetAlone) {
  const struct {
    const char* zone;
    const char* utc;
    const char* want;
  } cases[] = {
      {"Europe/Berlin", "2025-01-15 12:00", "CET (UTC+1)"},
      {"Europe/Berlin", "2025-07-15 12:00", "CEST (UTC+2)"},
      {"America/New_York", "2025-01-15 12:00", "EST (UTC-5)"},
      {"America/New_York", "2025-07-15 12:00", "EDT (UTC-4)"},
      {"Australia/Lord_Howe", "2025-01-15 12:00", "UTC+11"},
      {"Australia/Lord_Howe", "2025-07-15 12:00", "UTC+10:30"},
      {"UTC", "2025-07-15 12:00", "UTC"},
      {"Europe/London", "2025-01-15 12:00", "GMT (UTC+0)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zoneName(Utc(c.utc), MustZone(c.zone)), c.want) << c.zone << " " << c.utc;
  }
}

TEST(WallText, Layouts) {
  const Zone berlin = MustZone("Europe/Berlin");
  // The fraction shows that seconds are cut: rounding would give 14:05:10.
  const WallTime t = Local(berlin, "2025-03-07 14:05:09.9");
  const struct {
    WallLayout layout;
    const char* want;
  } cases[] = {
      {kMinutesClock, "14:05"},
      {kSecondsClock, "14:05:09"},
      {kShortDate, "7 Mar"},
      {kLongDate, "7 Mar 2025"},
      {kMonthLabel, "Mar"},
      {kMonthYearLabel, "Mar 2025"},
      {kYearLabel, "2025"},
      {{DateLayout::kLongDate, ClockLayout::kMinutes}, "7 Mar 2025 14:05"},
      {{DateLayout::kShortDate, ClockLayout::kSeconds}, "7 Mar 14:05:09"},
  };
  for (const auto& c : cases) EXPECT_EQ(WallText(t, c.layout, berlin), c.want) << c.want;
  // The same instant read elsewhere.
  EXPECT_EQ(WallText(t, kSecondsClock, MustZone("UTC")), "13:05:09");
  // 13:05:09 UTC plus 11 hours is already 8 March there, which a layout without a date does not
  // reveal.
  EXPECT_EQ(WallText(t, kSecondsClock, MustZone("Australia/Lord_Howe")), "00:05:09");
}

// Only the wall times that a backward change repeats carry their offset;
// the times around them, and every time of a forward change, do not.
TEST(WallText, RepeatedWallTimesCarryTheirOffset) {
  // Rows sit at the edges of the repeated stretch to pin it as half-open: in Berlin it runs from
  // 00:00:00 UTC up to, but not including, 02:00:00 UTC. Lord Howe moves by 30 minutes, so its
  // stretch lasts one hour in total, two passes of half an hour.
  const struct {
    const char* zone;
    const char* utc;
    const char* want;
  } cases[] = {
      // Berlin goes back from 03:00 CEST to 02:00 CET at 01:00 UTC.
      {"Europe/Berlin", "2025-10-25 23:59:59", "01:59:59"},
      {"Europe/Berlin", "2025-10-26 00:00:00", "02:00:00 (UTC+2)"},
      {"Europe/Berlin", "2025-10-26 00:59:59", "02:59:59 (UTC+2)"},
      {"Europe/Berlin", "2025-10-26 01:00:00", "02:00:00 (UTC+1)"},
      {"Europe/Berlin", "2025-10-26 01:59:59", "02:59:59 (UTC+1)"},
      {"Europe/Berlin", "2025-10-26 02:00:00", "03:00:00"},
      // ... and forward from 02:00 CET to 03:00 CEST: nothing repeats.
      {"Europe/Berlin", "2025-03-30 00:59:59", "01:59:59"},
      {"Europe/Berlin", "2025-03-30 01:00:00", "03:00:00"},
      // New York goes back from 02:00 EDT to 01:00 EST at 06:00 UTC.
      {"America/New_York", "2025-11-02 04:59:59", "00:59:59"},
      {"America/New_York", "2025-11-02 05:30:00", "01:30:00 (UTC-4)"},
      {"America/New_York", "2025-11-02 06:30:00", "01:30:00 (UTC-5)"},
      {"America/New_York", "2025-11-02 07:00:00", "02:00:00"},
      {"America/New_York", "2025-03-09 07:30:00", "03:30:00"},
      // Lord Howe goes back half an hour, from 02:00 (UTC+11) to 01:30.
      {"Australia/Lord_Howe", "2025-04-05 14:29:59", "01:29:59"},
      {"Australia/Lord_Howe", "2025-04-05 14:30:00", "01:30:00 (UTC+11)"},
      {"Australia/Lord_Howe", "2025-04-05 15:00:00", "01:30:00 (UTC+10:30)"},
      {"Australia/Lord_Howe", "2025-04-05 15:29:59", "01:59:59 (UTC+10:30)"},
      {"Australia/Lord_Howe", "2025-04-05 15:30:00", "02:00:00"},
      {"UTC", "2025-10-26 01:30:00", "01:30:00"},
  };
  for (const auto& c : cases) {
    const Zone zone = MustZone(c.zone);
    const WallTime t = Utc(c.utc);
    EXPECT_EQ(WallText(t, kSecondsClock, zone), c.want) << c.zone << " " << c.utc;
    // In this table a closing bracket appears exactly where an offset is expected, so the same
    // strings also supply the answers for repeatedWall. A row added here must keep to that.
    EXPECT_EQ(repeatedWall(t, zone), std::string_view(c.want).ends_with(")")) << c.utc;
  }
}

TEST(WallText, DateAloneIsNotMarkedRepeated) {
  const Zone berlin = MustZone("Europe/Berlin");
  // This is the first pass through 02:30 in Berlin, still on summer time.
  const WallTime repeated = Utc("2025-10-26 00:30:00");
  EXPECT_EQ(WallText(repeated, kLongDate, berlin), "26 Oct 2025");
  EXPECT_EQ(WallText(repeated, {DateLayout::kShortDate, ClockLayout::kMinutes}, berlin),
            "26 Oct 02:30 (UTC+2)");
  // LocalText skips the repeat check, so the same instant comes out without its offset.
  EXPECT_EQ(LocalText(repeated, kMinutesClock, berlin), "02:30");
}

TEST(ZoneText, NamesTheZoneAndEveryChangeInTheWindow) {
  // The change times are readings under the old offset, which is why Berlin goes back at 03:00.
  // Dates are local too: Lord Howe's change at 15:00 UTC on 5 April is 02:00 on 6 April there.
  const struct {
    const char* zone;
    const char* from;  // UTC
    const char* to;    // UTC
    const char* want;
  } cases[] = {
      {"Europe/Berlin", "2025-01-01 00:00", "2025-03-01 00:00", "time zone CET (UTC+1)"},
      {"Europe/Berlin", "2025-03-29 00:00", "2025-03-31 00:00",
       "time zone CET (UTC+1) until the clocks went forward at 02:00 on 30 Mar 2025, "
       "then CEST (UTC+2)"},
      {"Europe/Berlin", "2025-03-01 00:00", "2025-11-01 00:00",
       "time zone CET (UTC+1) until the clocks went forward at 02:00 on 30 Mar 2025, "
       "CEST (UTC+2) until they went back at 03:00 on 26 Oct 2025, then CET (UTC+1)"},
      // A window ending at the change does not contain it.
      {"Europe/Berlin", "2025-03-29 00:00", "2025-03-30 01:00", "time zone CET (UTC+1)"},
      {"Europe/Berlin", "2025-03-29 00:00", "2025-03-30 01:00:01",
       "time zone CET (UTC+1) until the clocks went forward at 02:00 on 30 Mar 2025, "
       "then CEST (UTC+2)"},
      {"America/New_York", "2025-11-01 00:00", "2025-11-03 00:00",
       "time zone EDT (UTC-4) until the clocks went back at 02:00 on 2 Nov 2025, "
       "then EST (UTC-5)"},
      {"Australia/Lord_Howe", "2025-04-01 00:00", "2025-04-10 00:00",
       "time zone UTC+11 until the clocks went back at 02:00 on 6 Apr 2025, then UTC+10:30"},
      {"Australia/Lord_Howe", "2025-09-01 00:00", "2025-10-10 00:00",
       "time zone UTC+10:30 until the clocks went forward at 02:00 on 5 Oct 2025, then UTC+11"},
      {"UTC", "2020-01-01 00:00", "2030-01-01 00:00", "time zone UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZoneText(Utc(c.from), Utc(c.to), MustZone(c.zone)), c.want) << c.zone << " " << c.from;
  }
}

// A long window checks how the clauses are joined: "the clocks" for the first change, "they"
// afterwards, and "then" before the last name.
TEST(ZoneText, ManyChangesAreJoinedWithThey) {
  const std::string text = ZoneText(Utc("2021-01-01 00:00"), Utc("2025-01-01 00:00"),
                                    MustZone("Europe/Berlin"));
  // Comparing the two ends of the text and counting the changes between them avoids spelling out
  // the whole sentence.
  EXPECT_TRUE(text.starts_with("time zone CET (UTC+1) until the clocks went forward at 02:00 on "
                               "28 Mar 2021, CEST (UTC+2) until they went back at 03:00 on 31 "
                               "Oct 2021, CET (UTC+1) until they"))
      << text;
  EXPECT_TRUE(text.ends_with("until they went back at 03:00 on 27 Oct 2024, then CET (UTC+1)"))
      << text;
  size_t changes = 0;
  // The search resumes one character past the last match so that it is not found again. Every
  // recorded change writes " until " once, so the matches count the changes.
  for (size_t at = text.find(" until "); at != std::string::npos; at = text.find(" until ", at + 1)) {
    ++changes;
  }
  // Two changes a year from 2021 to 2024.
  EXPECT_EQ(changes, 8u);
}

// The last row has the same day and month in two years, so it would fail if the year were ignored.
// For Lord Howe at UTC+11, 12:59 UTC is 23:59 and 13:00 UTC is midnight.
TEST(SameDay, ComparesLocalDates) {
  const struct {
    const char* zone;
    const char* a;  // UTC
    const char* b;  // UTC
    bool want;
  } cases[] = {
      {"UTC", "2025-03-07 00:00", "2025-03-07 23:59:59", true},
      {"UTC", "2025-03-07 23:59:59", "2025-03-08 00:00", false},
      // 23:30 and 00:30 local in Berlin, the same UTC day.
      {"Europe/Berlin", "2025-03-07 22:30", "2025-03-07 23:30", false},
      // 19:00 and 21:00 local in New York, different UTC days.
      {"America/New_York", "2025-03-08 00:00", "2025-03-08 02:00", true},
      {"Australia/Lord_Howe", "2025-03-07 12:59", "2025-03-07 13:00", false},
      {"UTC", "2024-03-07 12:00", "2025-03-07 12:00", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameDay(Utc(c.a), Utc(c.b), MustZone(c.zone)), c.want) << c.zone << " " << c.a;
  }
}

TEST(Zone, UnknownNameFailsWithTheName) {
  // Named reports an unknown zone to its caller, whereas FromTzVariable turns the same kind of
  // name into UTC.
  Expected<Zone> zone = Zone::Named("Mars/Olympus_Mons");
  ASSERT_FALSE(zone.has_value());
  EXPECT_NE(zone.error().message().find("Mars/Olympus_Mons"), std::string::npos);
}

// A null value is not in the table because it selects the system's own zone, which differs between
// machines.
TEST(Zone, FromTzVariable) {
  const struct {
    const char* tz;
    const char* want;
  } cases[] = {
      {"Europe/Berlin", "Europe/Berlin"},
      {":America/New_York", "America/New_York"},
      {"/usr/share/zoneinfo/Australia/Lord_Howe", "Australia/Lord_Howe"},
      {"", "UTC"},
      {":", "UTC"},
      {"Nowhere/Land", "UTC"},
  };
  for (const auto& c : cases) {
    const Zone zone = Zone::FromTzVariable(c.tz);
    // Etc/UTC and the built-in fallback both read as UTC.
    const std::string name(zone.name());
    EXPECT_EQ(name == "Etc/UTC" ? "UTC" : name, c.want) << c.tz;
  }
}

TEST(Zone, SkippedReadingsMoveForwardRepeatedOnesTakeTheEarlierInstant) {
  const Zone berlin = MustZone("Europe/Berlin");
  // This reading was skipped. Subtracting the +1 h in force before the change gives 01:30 UTC,
  // which a Berlin clock shows as 03:30.
  EXPECT_EQ(Local(berlin, "2025-03-30 02:30"), Utc("2025-03-30 01:30"));
  // Both 00:30 and 01:30 UTC read 02:30; the summer offset of +2 h picks the earlier.
  EXPECT_EQ(Local(berlin, "2025-10-26 02:30"), Utc("2025-10-26 00:30"));
  // Just past the repeated hour the reading is unique again and takes the winter offset of +1 h.
  EXPECT_EQ(Local(berlin, "2025-10-26 03:30"), Utc("2025-10-26 02:30"));
  const Zone lord_howe = MustZone("Australia/Lord_Howe");
  // Only 02:00 to 02:30 is skipped here. 02:15 less 10:30 is 15:45 UTC on the previous day, which
  // reads 02:45 at UTC+11.
  EXPECT_EQ(Local(lord_howe, "2025-10-05 02:15"), Utc("2025-10-04 15:45"));
}

}  // namespace
}  // namespace tarnd::core

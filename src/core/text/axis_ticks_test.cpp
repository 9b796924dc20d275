/*
 * Checks the choice of step, the labels and the instants of time axes against exact expected
 * lists. A table of windows in several zones covers the labels, including midnight, New Year and
 * offset changes; the other tests cover local dates, empty results, the ends of WallTime's range,
 * the filter callback and the fit flag. The zone is passed explicitly throughout, so results do
 * not depend on the local zone of the machine.
 */
#include "core/text/axis_ticks.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/text/text_test_util.h"
#include "core/text/wall_text.h"

namespace tarnd::core {
namespace {

using ::testing::ElementsAreArray;
using testing::Local;
using testing::MustZone;
using testing::Utc;

// Keeps the order of the ticks, so a mismatch shows the whole axis at once.
std::vector<std::string> Labels(const std::vector<timeTick>& ticks) {
  std::vector<std::string> out;
  for (const timeTick& tick : ticks) out.push_back(tick.label);
  return out;
}

// One window and the labels expected for it. `n` is the limit handed to axisTicks, so `want` may
// be shorter but not longer.
struct AxisCase {
  const char* name;
  const char* zone;
  const char* from;  // local unless the zone is UTC
  const char* to;
  int n;
  std::vector<std::string> want;
};

TEST(AxisTicks, ChoosesTheFinestFittingStepAndLabelsIt) {
  // Some rows sit exactly on the limit: 22:00 to 04:00 holds 7 hourly ticks, so n = 7 still gets
  // the hourly step, while n = 6 would move on to two hours.
  const AxisCase cases[] = {
      {"3 hours: half hours", "Europe/Berlin", "2025-03-07 10:10", "2025-03-07 13:10", 7,
       {"10:30", "11:00", "11:30", "12:00", "12:30", "13:00"}},
      {"20 seconds: seconds clock", "UTC", "2025-03-07 14:05:02", "2025-03-07 14:05:22", 7,
       {"14:05:05", "14:05:10", "14:05:15", "14:05:20"}},
      {"over midnight: dates at the first tick and at midnight", "Europe/Berlin",
       "2025-03-14 22:00", "2025-03-15 04:00", 7,
       {"14 Mar 22:00", "23:00", "15 Mar", "01:00", "02:00", "03:00", "04:00"}},
      {"a day from midnight", "America/New_York", "2025-03-07 00:00", "2025-03-07 23:59:59", 4,
       {"00:00", "06:00", "12:00", "18:00"}},
      {"10 days: even day numbers", "Europe/Berlin", "2025-03-01 00:00", "2025-03-11 00:00", 7,
       {"1 Mar", "3 Mar", "5 Mar", "7 Mar", "9 Mar", "11 Mar"}},
      {"New Year: year at the first tick and the first of the new year", "Europe/Berlin",
       "2024-12-28 00:00", "2025-01-05 00:00", 7,
       {"29 Dec 2024", "31 Dec", "2 Jan 2025", "4 Jan"}},
      {"6 weeks: Mondays", "America/New_York", "2025-03-01 00:00", "2025-04-12 00:00", 7,
       {"3 Mar", "10 Mar", "17 Mar", "24 Mar", "31 Mar", "7 Apr"}},
      {"half a year: months", "Australia/Lord_Howe", "2024-11-15 00:00", "2025-05-15 00:00", 7,
       {"Dec 2024", "Jan 2025", "Feb", "Mar", "Apr", "May"}},
      {"two years: quarters", "UTC", "2024-02-10 00:00", "2025-12-31 00:00", 8,
       {"Apr 2024", "Jul", "Oct", "Jan 2025", "Apr", "Jul", "Oct"}},
      {"35 years: every fifth", "Europe/Berlin", "1990-06-01 00:00", "2025-06-01 00:00", 7,
       {"1995", "2000", "2005", "2010", "2015", "2020", "2025"}},
      // Wall-clock steps across a change: the skipped hour has no tick, the
      // repeated one is marked.
      {"spring forward", "Europe/Berlin", "2025-03-30 00:00", "2025-03-30 06:00", 7,
       {"00:00", "01:00", "03:00", "04:00", "05:00", "06:00"}},
      {"fall back", "Europe/Berlin", "2025-10-26 00:00", "2025-10-26 06:00", 7,
       {"00:00", "01:00", "02:00 (UTC+2)", "03:00", "04:00", "05:00", "06:00"}},
      {"half-hour fall back", "Australia/Lord_Howe", "2025-04-06 01:00", "2025-04-06 03:00", 7,
       {"01:00", "01:30 (UTC+11)", "02:00", "02:30", "03:00"}},
      {"midnight skipped: the day starts at 01:00", "America/Sao_Paulo", "2018-11-03 20:00",
       "2018-11-04 04:00", 7, {"3 Nov 20:00", "22:00", "4 Nov 01:00", "02:00", "04:00"}},
      {"half-hour spring forward", "Australia/Lord_Howe", "2025-10-05 01:00", "2025-10-05 04:00",
       7, {"01:00", "01:30", "02:30", "03:00", "03:30", "04:00"}},
  };
  for (const AxisCase& c : cases) {
    const Zone zone = MustZone(c.zone);
    // The same zone reads the texts and labels the ticks. The empty test turns filtering off, so
    // the labels come from a single pass.
    const auto ticks = axisTicks(Local(zone, c.from), Local(zone, c.to), c.n, {}, zone);
    EXPECT_THAT(Labels(ticks), ElementsAreArray(c.want)) << c.name;
    // Labels alone could hide a wrong instant around an offset change, so the times must also
    // increase strictly.
    for (size_t i = 1; i < ticks.size(); ++i) EXPECT_LT(ticks[i - 1].t, ticks[i].t) << c.name;
  }
}

TEST(AxisTicks, TicksSitOnRoundLocalTimesAndCarryTheirLocalDate) {
  const Zone lord_howe = MustZone("Australia/Lord_Howe");
  // 00:10 to 03:10 on 8 Mar at UTC+11.
  const auto ticks = axisTicks(Utc("2025-03-07 13:10"), Utc("2025-03-07 16:10"), 7, {}, lord_howe);
  // The lines below index ticks[0], so a wrong size has to stop the test here.
  ASSERT_EQ(ticks.size(), 6u);
  EXPECT_EQ(ticks[0].t, Utc("2025-03-07 13:30"));  // 00:30 on 8 Mar at UTC+11
  // 13:30 UTC is still 7 March, so 8 March can only come from the local date.
  EXPECT_EQ(ticks[0].day, std::chrono::year_month_day(std::chrono::year(2025) / 3 / 8));
  EXPECT_EQ(ticks[0].label, "00:30");
}

// Equal ends, reversed ends and an n of 0 or less meet the early return of axisTicks. The last two
// windows get past it: 500 years exceed the 2 * 100 years that n = 1 allows, and the half second
// is accepted by the 1-second step but contains no tick.
TEST(AxisTicks, NothingForEmptyWindowsOrNoRoom) {
  const Zone utc = MustZone("UTC");
  const WallTime t = Utc("2025-03-07 12:00");
  EXPECT_TRUE(axisTicks(t, t, 7, {}, utc).empty());
  EXPECT_TRUE(axisTicks(t, t - std::chrono::hours(1), 7, {}, utc).empty());
  EXPECT_TRUE(axisTicks(t - std::chrono::hours(1), t, 0, {}, utc).empty());
  EXPECT_TRUE(axisTicks(t - std::chrono::hours(1), t, -3, {}, utc).empty());
  // Longer than the largest step allows.
  EXPECT_TRUE(axisTicks(Utc("1700-01-01 00:00"), Utc("2200-01-01 00:00"), 1, {}, utc).empty());
  // No round second inside the window.
  EXPECT_TRUE(axisTicks(Utc("2025-03-07 12:00:00.2"), Utc("2025-03-07 12:00:00.7"), 7, {}, utc)
                  .empty());
}

// Windows reaching the ends of WallTime's range: candidates beyond them are
// never formed.
TEST(AxisTicks, WindowsAtTheEndsOfTheRange) {
  const Zone berlin = MustZone("Europe/Berlin");
  // With n = 7 the 50-year step reaches only 400 years, too few for the whole range, so centuries
  // are used.
  EXPECT_THAT(Labels(axisTicks(WallTime::min(), WallTime::max(), 7, {}, berlin)),
              ElementsAreArray({"1700", "1800", "1900", "2000", "2100", "2200"}));
  // With n = 4 even the 100-year step reaches only 500 years, less than the range, and no step is
  // left.
  EXPECT_TRUE(axisTicks(WallTime::min(), WallTime::max(), 4, {}, berlin).empty());
  EXPECT_THAT(Labels(axisTicks(Utc("2200-06-01 00:00"), WallTime::max(), 7, {}, berlin)),
              ElementsAreArray({"2210", "2220", "2230", "2240", "2250", "2260"}));
  EXPECT_THAT(Labels(axisTicks(WallTime::min(), Utc("1720-01-01 00:00"), 7, {}, berlin)),
              ElementsAreArray({"1680", "1690", "1700", "1710", "1720"}));
  // Berlin is ahead of UTC, so the local reading of the last instant lies past the range; it must
  // still give a text.
  EXPECT_FALSE(WallText(WallTime::max(), kLongDate, berlin).empty());
}

// A test that drops ticks makes the survivors relabelled: here the new first
// tick gains a date, fails the test in turn, and is dropped as well.
TEST(AxisTicks, TestDropsTicksAndRelabelsTheRest) {
  const Zone berlin = MustZone("Europe/Berlin");
  // Lies between the ticks at 22:00 and 23:00, so only the first one fails by time.
  const WallTime left_edge = Local(berlin, "2025-03-14 22:30");
  std::vector<std::string> seen;
  const auto ticks = axisTicks(
      Local(berlin, "2025-03-14 22:00"), Local(berlin, "2025-03-15 04:00"), 7,
      [&](WallTime t, std::string_view label) {
        // Records the labels as the callback receives them, which makes the relabelling between
        // passes visible.
        seen.emplace_back(label);
        // "23:00" and "15 Mar" are short enough, "14 Mar 23:00" is not. Pass one drops 22:00, pass
        // two drops 23:00 with its new date, and pass three keeps the rest.
        return t >= left_edge && label.size() <= 6;
      },
      berlin);
  EXPECT_THAT(Labels(ticks), ElementsAreArray({"15 Mar", "01:00", "02:00", "03:00", "04:00"}));
  // The dated label exists only in the second pass, since the tick is removed there.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "14 Mar 23:00"), 1);
}

TEST(TickStep, ReportsWhenMoreThanNTicksAreNeeded) {
  const Zone utc = MustZone("UTC");
  const tickStep hourly = tickStep::Duration(std::chrono::hours(1));
  const WallTime from = Utc("2025-03-07 10:00"), to = Utc("2025-03-07 14:00");
  // Both ends count, so 10:00 to 14:00 needs 5 hourly ticks and n = 5 is the smallest limit that
  // fits.
  const auto [five, fits5] = hourly.ticks(from, 5, to, utc);
  EXPECT_TRUE(fits5);
  EXPECT_EQ(five.size(), 5u);
  const auto [four, fits4] = hourly.ticks(from, 4, to, utc);
  EXPECT_FALSE(fits4);
}

}  // namespace
}  // namespace tarnd::core

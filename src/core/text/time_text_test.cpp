/*
 * Checks when a time text is a bare clock, gains a day and month, or gains the year too.
 * NewTimeText settles that from a window and zone, and At, Until and Span then format instants,
 * which the tests compare as exact strings. Most inputs are local readings resolved in a zone; UTC
 * is used where a local reading would fit two instants.
 */
#include "core/text/time_text.h"

#include <gtest/gtest.h>

#include "core/text/text_test_util.h"

namespace tarnd::core {
namespace {

using testing::Local;
using testing::MustZone;
using testing::Utc;

TEST(TimeText, SpanShowsDatesOnlyWhereTheWindowNeedsThem) {
  const struct {
    const char* zone;
    const char* from;  // local
    const char* to;    // local
    const char* want;
  } cases[] = {
      {"Europe/Berlin", "2025-03-07 09:00", "2025-03-07 17:30", "09:00:00–17:30:00"},
      {"Europe/Berlin", "2025-03-14 23:00", "2025-03-15 01:00", "14 Mar 23:00:00–15 Mar 01:00:00"},
      {"Europe/Berlin", "2024-12-31 23:00", "2025-01-01 01:00",
       "31 Dec 2024 23:00:00–1 Jan 2025 01:00:00"},
      {"America/New_York", "2025-06-01 00:00:00", "2025-06-01 23:59:59", "00:00:00–23:59:59"},
      {"Australia/Lord_Howe", "2025-03-07 09:00", "2025-03-09 10:00",
       "7 Mar 09:00:00–9 Mar 10:00:00"},
      {"UTC", "2025-03-07 09:00:05", "2025-03-07 09:00:07", "09:00:05–09:00:07"},
  };
  for (const auto& c : cases) {
    const Zone zone = MustZone(c.zone);
    const WallTime from = Local(zone, c.from), to = Local(zone, c.to);
    // The window and the span are the same pair here, so 23:00 to 01:00 gains dates by crossing
    // midnight, and 31 Dec 2024 to 1 Jan 2025 gains years as well.
    EXPECT_EQ(NewTimeText(from, to, zone).Span(from, to), c.want) << c.zone << " " << c.from;
  }
}

// The window decides whether At shows dates; Until looks only at its own
// two ends.
TEST(TimeText, AtFollowsTheWindowUntilFollowsItsEnds) {
  const Zone ny = MustZone("America/New_York");
  const TimeText text = NewTimeText(Local(ny, "2024-12-30 12:00"), Local(ny, "2025-01-02 12:00"), ny);
  EXPECT_TRUE(text.MultiDay());
  EXPECT_EQ(text.At(Local(ny, "2025-01-01 08:00")), "1 Jan 2025 08:00:00");
  EXPECT_EQ(text.Until(Local(ny, "2025-01-01 08:00"), Local(ny, "2025-01-01 09:30")), "09:30:00");
  // Both ends lie in 2025, so the year is left out, although At writes it for this window.
  EXPECT_EQ(text.Until(Local(ny, "2025-01-01 08:00"), Local(ny, "2025-01-02 09:30")),
            "2 Jan 09:30:00");
  EXPECT_EQ(text.Until(Local(ny, "2024-12-31 08:00"), Local(ny, "2025-01-01 09:30")),
            "1 Jan 2025 09:30:00");
  // The first end follows the window and carries its full date; the second falls on the same day
  // and keeps just its clock.
  EXPECT_EQ(text.Span(Local(ny, "2024-12-31 08:00"), Local(ny, "2024-12-31 09:30")),
            "31 Dec 2024 08:00:00–09:30:00");

  // Built directly with the minutes clock, as for rollup data.
  const TimeText minutes{.clock = ClockLayout::kMinutes, .multiDay = true, .years = false, .zone = ny};
  // The minutes clock cuts seconds off, so 09:30:59 reads 09:30 and not 09:31.
  EXPECT_EQ(minutes.Span(Local(ny, "2025-01-01 08:00:59"), Local(ny, "2025-01-01 09:30:59")),
            "1 Jan 08:00–09:30");
}

TEST(TimeText, ZeroEndsCountAsSeveralDays) {
  const Zone utc = MustZone("UTC");
  const WallTime t = Utc("2025-03-07 14:05:09");
  for (const auto& [from, to] : {std::pair{WallTime{}, t}, std::pair{t, WallTime{}}}) {
    const TimeText text = NewTimeText(from, to, utc);
    EXPECT_TRUE(text.MultiDay());
    // The years of a zero time and of 2025 differ, yet a zero end must not bring years into the
    // text.
    EXPECT_FALSE(text.years);
    EXPECT_EQ(text.At(t), "7 Mar 14:05:09");
  }
}

TEST(TimeText, RepeatedHourIsDisambiguated) {
  const Zone berlin = MustZone("Europe/Berlin");
  // Both instants read 02:30 in Berlin, one on either side of the change at 01:00 UTC.
  const WallTime from = Utc("2025-10-26 00:30"), to = Utc("2025-10-26 01:30");
  EXPECT_EQ(NewTimeText(from, to, berlin).Span(from, to), "02:30:00 (UTC+2)–02:30:00 (UTC+1)");
}

}  // namespace
}  // namespace tarnd::core

// Timer starts as the app sends them: the good forms give their instant,
// broken ones fail with the message instead of a time outside any calendar.
#include "core/alerts/quiet.h"

#include <gtest/gtest.h>

namespace tarnd::core {
namespace {

const WallTime kNow = WallTime(std::chrono::seconds(1'765'000'000));  // a UTC noon

TEST(TimerStart, GoodAndBrokenTexts) {
  struct Case {
    std::string text;
    std::optional<WallTime> want;  // nullopt: refused
  } cases[] = {
      {"", kNow},
      {"2026-01-01T00:00:00Z", WallTime(std::chrono::seconds(1'767'225'600))},
      {"2026-01-01T01:00:00+01:00", WallTime(std::chrono::seconds(1'767'225'600))},
      {"00:00", WallTime(std::chrono::seconds(1'764'979'200))},
      // Found by fuzzing: a "-" without the offset's digits made the date
      // parser negate the smallest duration.
      {"\x0c" "1-0-5T3:20:0-", std::nullopt},
      {"2026-01-01T00:00:00-", std::nullopt},
      {"2026-01-01T00:00:00-x1:00", std::nullopt},
      {"2026-01-01T00:00:00--1:00", std::nullopt},
      {"2026-01-01T02:00:00-01:00", WallTime(std::chrono::seconds(1'767'236'400))},
      {"1500-01-01T00:00:00Z", std::nullopt},  // outside what the clock holds
      {"2200-01-01T00:00:00Z", std::nullopt},
      {"25:00", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Expected<WallTime> t = parseTimerStart(c.text, kNow, Zone::Utc());
    if (!c.want) {
      ASSERT_FALSE(t);
      EXPECT_NE(t.error().message().find("invalid timer start"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(*t, *c.want);
  }
}

}  // namespace
}  // namespace tarnd::core

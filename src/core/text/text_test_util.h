// Test helpers: zones by name and times written as readable texts.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

#include "base/wall_time.h"
#include "core/text/zone.h"

namespace tarnd::core::testing {

inline Zone MustZone(std::string_view name) {
  Expected<Zone> zone = Zone::Named(name);
  EXPECT_TRUE(zone.has_value()) << name;
  return zone.value_or(Zone::Utc());
}

// "2025-03-30 01:00:00" (seconds optional, fractions of a second allowed)
// as a reading without zone.
inline LocalTime Reading(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  double s = 0;
  const std::string copy(text);
  const int n = std::sscanf(copy.c_str(), "%d-%d-%d %d:%d:%lf", &y, &mo, &d, &h, &mi, &s);
  EXPECT_GE(n, 5) << text;
  namespace chr = std::chrono;
  const chr::local_days day{chr::year(y) / mo / d};
  return LocalTime{day} + chr::hours(h) + chr::minutes(mi) +
         chr::duration_cast<chr::nanoseconds>(chr::duration<double>(s));
}

// A UTC instant written as above.
inline WallTime Utc(std::string_view text) { return WallTime{Reading(text).time_since_epoch()}; }

// The instant a local reading stands for in the zone (the earlier one when
// the reading is repeated).
inline WallTime Local(const Zone& zone, std::string_view text) {
  return zone.FromLocal(Reading(text));
}

}  // namespace tarnd::core::testing

// Quiet hours and timer alerts: times of day read in a zone, so that both
// keep their wall-clock meaning across daylight-saving changes.
// Pure functions of their inputs.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/wall_time.h"
#include "core/alerts/alert_errors.h"
#include "core/text/zone.h"

namespace tarnd::core {

// Quiet hours as minutes of the day.
struct quietHours {
  int from = 0;
  int to = 0;
};

// "HH:MM-HH:MM" (blanks around either time allowed). Fails with
// "invalid quiet hours %q (use 22:00-07:00)".
[[nodiscard]] Expected<quietHours> parseQuiet(std::string_view text);

// Whether `now`, read in `zone`, falls in the quiet hours `text`: from <= m
// < to, or across midnight m >= from or m < to. False for an empty or
// invalid text, and for equal times (an empty span).
bool inQuiet(std::string_view text, WallTime now, const Zone& zone);

// The first firing of a timer: now for an empty text, an RFC 3339 time, or
// "HH:MM" on now's date in `zone`. Fails with
// "invalid timer start %q (use HH:MM or an RFC 3339 time)".
[[nodiscard]] Expected<WallTime> parseTimerStart(std::string_view start, WallTime now,
                                                 const Zone& zone);

// The next firing after `now` of a timer that starts at `start` and repeats
// every `seconds` (below 1: a day). A start given as a time of day with a
// period of whole days steps calendar days in `zone`, so the firing keeps
// its wall-clock time.
WallTime timerNext(std::string_view start, int64_t seconds, WallTime now, const Zone& zone);

}  // namespace tarnd::core

// Wall-clock texts: a time as a person in the local zone reads it, made
// unambiguous where a daylight-saving change repeats the wall time, and the
// description of a window's time zone including its changes.
//
// All functions are pure apart from reading zone data; every one takes the
// zone last, defaulting to the process's local zone.
#pragma once

#include <cstdint>
#include <string>

#include "base/wall_time.h"
#include "core/text/zone.h"

namespace tarnd::core {

// The date part of a layout (English month names, 24-hour clocks).
enum class DateLayout : uint8_t {
  kNone,
  kShortDate,  // "7 Mar"
  kLongDate,   // "7 Mar 2025"
  kMonth,      // "Mar"
  kMonthYear,  // "Mar 2025"
  kYear,       // "2025"
};

// The clock part of a layout.
enum class ClockLayout : uint8_t {
  kNone,
  kMinutes,  // "14:05"
  kSeconds,  // "14:05:09"
};

// A date part and a clock part, written in that order with a space between.
struct WallLayout {
  DateLayout date = DateLayout::kNone;
  ClockLayout clock = ClockLayout::kNone;
};

inline constexpr WallLayout kMinutesClock{DateLayout::kNone, ClockLayout::kMinutes};
inline constexpr WallLayout kSecondsClock{DateLayout::kNone, ClockLayout::kSeconds};
inline constexpr WallLayout kShortDate{DateLayout::kShortDate, ClockLayout::kNone};
inline constexpr WallLayout kLongDate{DateLayout::kLongDate, ClockLayout::kNone};
inline constexpr WallLayout kMonthLabel{DateLayout::kMonth, ClockLayout::kNone};
inline constexpr WallLayout kMonthYearLabel{DateLayout::kMonthYear, ClockLayout::kNone};
inline constexpr WallLayout kYearLabel{DateLayout::kYear, ClockLayout::kNone};

// t in the zone written with the layout, nothing appended.
std::string LocalText(WallTime t, WallLayout layout, const Zone& zone = Zone::Local());

// LocalText, followed by " (UTC+2)" with t's offset when the layout shows a
// clock and the wall time of t occurs twice (repeatedWall).
std::string WallText(WallTime t, WallLayout layout, const Zone& zone = Zone::Local());

// True when t's wall time occurs twice because of an offset change within
// three hours of t.
bool repeatedWall(WallTime t, const Zone& zone = Zone::Local());

// An offset east of UTC in seconds as "UTC+2", "UTC-3", "UTC+5:30", "UTC+0".
std::string utcOffset(int64_t seconds);

// The zone's abbreviation at t with its offset: "UTC", "CET (UTC+1)", or the
// offset alone when the zone has only a numeric abbreviation ("UTC+10:30").
std::string zoneName(WallTime t, const Zone& zone = Zone::Local());

// "time zone CET (UTC+1)", extended by every offset change inside
// [from, to): "... until the clocks went forward at 02:00 on 30 Mar 2025,
// then CEST (UTC+2)". At most 100 changes after `from` are examined.
std::string ZoneText(WallTime from, WallTime to, const Zone& zone = Zone::Local());

// True when a and b fall on the same local calendar day.
bool sameDay(WallTime a, WallTime b, const Zone& zone = Zone::Local());

}  // namespace tarnd::core

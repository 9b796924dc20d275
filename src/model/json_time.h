// Times in the JSON form: RFC 3339 with the zone offset ("Z" for UTC) and
// only as many fraction digits as needed, up to nanoseconds. The zero
// WallTime is written as the year-1 time "0001-01-01T00:00:00Z" and read
// back as the zero WallTime.
//
// The offset of a time written in local time is the one the process's time
// zone (TZ, else /etc/localtime) has at that instant. A time read keeps its
// instant, not its offset. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/wall_time.h"

namespace tarnd::model {

// How a time is written: in local time with its offset, or in UTC.
enum class TimeZone { kLocal, kUTC };

inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// The offset from UTC, in seconds, of local time at `t`.
int LocalOffsetSeconds(WallTime t);

// Appends the RFC 3339 text of `t` (no quotes).
void AppendTime(std::string& out, WallTime t, TimeZone zone);
std::string FormatTime(WallTime t, TimeZone zone);

// Reads an RFC 3339 time ("2006-01-02T15:04:05.999999999Z07:00": a "T", a
// "Z" or an offset of ±hh:mm, an optional fraction of any length of which
// nanoseconds are kept). The year-1 zero instant gives the zero WallTime; a
// time WallTime cannot hold (before 1678 or after 2261) is an error.
[[nodiscard]] Expected<WallTime> ParseTime(std::string_view text);

}  // namespace tarnd::model

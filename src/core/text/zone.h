// Zone: the time zone in which times are shown to a person.
//
// Every text function takes the zone as its last argument, defaulting to the
// process's local zone, so callers never pass it and tests can pin one
// without touching the environment. A Zone is a cheap, copyable handle to
// immutable zone data owned by the time zone database for the life of the
// process; it is safe to share between threads.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/wall_time.h"

namespace date {
class time_zone;
}

namespace tarnd::core {

// A local wall-clock reading: date and time of day with no zone attached.
using LocalTime = std::chrono::local_time<std::chrono::nanoseconds>;

// One stretch of time with a constant offset and abbreviation. `end` is the
// next change instant (far in the future when the zone never changes again).
struct ZonePeriod {
  std::chrono::seconds offset{0};  // east of UTC
  std::string abbrev;
  std::chrono::sys_seconds begin;
  std::chrono::sys_seconds end;
};

// t moved inside the range the text functions handle: two days short of the
// ends of WallTime's range, so that local readings and the probes around a
// time cannot overflow. Every time in that range is unchanged.
WallTime ClampForText(WallTime t);

class Zone {
 public:
  // The process's local zone, resolved once on first use: the zone named by
  // TZ when it is set (an empty or unknown name means UTC, as the C library
  // treats it), else the system's /etc/localtime, else UTC.
  static const Zone& Local();

  // The zone a value of TZ names (nullptr: TZ unset): a zone name, with or
  // without a leading ':' or the zoneinfo directory; empty or unknown means
  // UTC; unset means the system's zone.
  static Zone FromTzVariable(const char* tz);

  // UTC; also what a Zone falls back to when no zone data can be read.
  static Zone Utc();

  // A zone from the system zone database by its name ("Europe/Berlin").
  // Fails with a message naming the zone when it is unknown or unreadable.
  [[nodiscard]] static Expected<Zone> Named(std::string_view name);

  // The zone's database name ("UTC" for the fallback).
  std::string_view name() const;

  // The period containing t.
  ZonePeriod PeriodAt(std::chrono::sys_seconds t) const;
  ZonePeriod PeriodAt(WallTime t) const;

  // t's offset east of UTC.
  std::chrono::seconds OffsetAt(WallTime t) const;

  // t as read on a wall clock in this zone.
  LocalTime ToLocal(WallTime t) const;

  // The instant a wall-clock reading stands for, normalised: a reading
  // skipped by a forward change is moved forward by the change (02:30 in a
  // skipped 02:00-03:00 hour is 03:30), a repeated reading is its earlier
  // instant.
  WallTime FromLocal(LocalTime local) const;

 private:
  explicit Zone(const date::time_zone* tz) : tz_(tz) {}

  const date::time_zone* tz_ = nullptr;  // nullptr: UTC without zone data
};

}  // namespace tarnd::core

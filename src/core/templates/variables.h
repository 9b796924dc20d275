// The message variables: their documented names and the pieces of the map
// that do not depend on an alert (clock, host entries, number forms).
// Pure functions apart from reading zone data; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/wall_time.h"
#include "core/templates/expand.h"
#include "core/text/zone.h"

namespace tarnd::core {

// The 51 documented variable names in their fixed order, as the app lists
// them.
std::span<const std::string_view> VariableNames();

// "Now", "Time", "Now.*" in `zone` and "UtcNow", "UtcNow.*" at `now`.
void clockVars(TemplateVars& vars, WallTime now, const Zone& zone = Zone::Local());
// prefix + ".Year" ... ".Time" of t as read in `zone`.
void timeVars(TemplateVars& vars, std::string_view prefix, WallTime t, const Zone& zone);

// The wall-clock form of "Now": "2025-03-07 14:05:09", followed by
// " (UTC+1)" when that local time occurs twice.
std::string NowText(WallTime t, const Zone& zone = Zone::Local());

// The host entries under `prefix` ("Host", "DestinationHost"): IPAddress,
// HostName, AliasName, PreferredName, FullDisplayName, HostID, and TTL when
// `ttl` is 1 or more.
struct hostInfo {
  std::string address;  // empty when there is none
  std::string hostName;
  std::string alias;
  std::string hostID;
  int64_t ttl = 0;
};
void hostVars(TemplateVars& vars, std::string_view prefix, const hostInfo& h);

// x rounded to one decimal in its shortest form: 12.34 -> "12.3", 12 -> "12".
std::string shortDecimal(double x);

}  // namespace tarnd::core

// Target and TargetState: one monitored destination, as stored and as listed
// to clients. Plain values: copying a record copies its lists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/wall_time.h"
#include "model/hop.h"

namespace tarnd::model {

// Target.Keep values.
inline constexpr std::string_view kKeep = "keep";
inline constexpr std::string_view kDiscard = "discard";

// Target.Family values ("" means any family).
inline constexpr std::string_view kFamily4 = "4";
inline constexpr std::string_view kFamily6 = "6";

// Target interval: default and the range it is clamped to, in milliseconds.
inline constexpr int64_t kDefaultIntervalMs = 2500;
inline constexpr int64_t kMinIntervalMs = 100;
inline constexpr int64_t kMaxIntervalMs = 86'400'000;

// The TTLs a target may ask direct pings for.
inline constexpr int64_t kMinDirectHop = 1;
inline constexpr int64_t kMaxDirectHop = 64;

// One monitored destination; stored in the state file.
struct Target {
  std::string ID;                   // "t" + 12 hex digits
  std::string Address;              // host name (lower case, maybe "ipv4:"/"ipv6:" prefixed) or IP text
  std::string Label;                // display name
  std::string Family;               // "4", "6" or "" (any)
  int64_t IntervalMs = 0;           // time between rounds
  std::string ConfigID;             // id of the Config in use
  bool FinalHopOnly = false;        // probe only the destination
  bool FollowIP = false;            // follow the host name's address when it changes
  bool Paused = false;
  std::string Keep;                 // "keep" or "discard"
  std::string Notes;
  std::vector<std::string> Alerts;  // ids of attached alerts
  WallTime Created;                 // when added or last reset; written in UTC
  std::string ResolvedIP;           // last resolved address (or the IP itself)
  std::string ResolveError;         // last resolution error, empty when resolved
  std::vector<int64_t> DirectHops;  // TTLs that also get direct pings; 1 … 64, ascending, unique

  bool operator==(const Target&) const = default;
};

// TargetState.State values.
inline constexpr std::string_view kStatePaused = "paused";
inline constexpr std::string_view kStateResolving = "resolving";
inline constexpr std::string_view kStateError = "error";
inline constexpr std::string_view kStateDown = "down";
inline constexpr std::string_view kStateCrit = "crit";
inline constexpr std::string_view kStateWarn = "warn";
inline constexpr std::string_view kStateOK = "ok";

// A target as listed to clients. The target's fields are part of the same
// JSON object (embedded, not nested), written before the fields below.
struct TargetState : Target {
  std::string State;   // one of the kState* values
  std::string Error;   // current error, else resolution error, else store failure
  Hop Dest;            // destination statistics of the last 10 minutes
  int64_t Samples = 0; // rounds recorded since start, add or reset
  WallTime Last;       // time of the last recorded round (zero if none)
  int64_t Hops = 0;    // TTL at which the destination answers (0 when unknown)
  std::string Config;  // name of the configuration in use

  bool operator==(const TargetState&) const = default;
};

// `ttls` with values outside 1 … 64 and duplicates removed, ascending.
std::vector<int64_t> CleanTTLs(const std::vector<int64_t>& ttls);

// The defaults every stored target gets: an interval below 1 becomes 2500
// and is then clamped to 100 … 86 400 000 ms; a keep mode other than
// "discard" becomes "keep"; an empty configuration id becomes "default".
void ApplyTargetDefaults(Target& target);

}  // namespace tarnd::model

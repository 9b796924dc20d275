// HopSample, Sample and RouteChange: recorded rounds and route changes as
// exported. Their times are written in local time with the zone offset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/wall_time.h"

namespace tarnd::model {

// HopSample.Kind values.
inline constexpr std::string_view kKindTTL = "ttl";          // time exceeded
inline constexpr std::string_view kKindReply = "reply";      // echo reply
inline constexpr std::string_view kKindUnreach = "unreach";  // destination unreachable
inline constexpr std::string_view kKindRST = "rst";          // TCP reset
inline constexpr std::string_view kKindSynAck = "synack";    // TCP connection accepted

// One hop of one round.
struct HopSample {
  int64_t TTL = 0;              // 1 … 255
  std::string IP;               // answering address
  double RTT = 0;               // ms, microsecond precision
  bool Lost = false;            // no answer
  std::string Kind;             // one of the kKind* values
  int64_t Code = 0;             // ICMP code, 0 … 255
  bool Late = false;            // the answer came after the timeout
  std::vector<int64_t> MPLS;    // quoted MPLS labels
  bool Dst = false;             // the answer came from the destination

  bool operator==(const HopSample&) const = default;
};

// One round.
struct Sample {
  WallTime T;                    // time of the round
  int64_t Route = 0;             // route id
  // Absent (written as null) differs from an empty list (written as []).
  std::optional<std::vector<HopSample>> Hops;
  bool FinalOnly = false;        // only the destination was probed
  std::vector<HopSample> Direct; // direct pings of the round

  bool operator==(const Sample&) const = default;
};

// A change of a target's route.
struct RouteChange {
  WallTime T;       // time of the round in which the change was seen
  int64_t From = 0; // previous route id
  int64_t To = 0;   // new route id
  // TTLs whose address changed; absent (null) differs from empty ([]).
  std::optional<std::vector<int64_t>> Changed;

  bool operator==(const RouteChange&) const = default;
};

}  // namespace tarnd::model

// Result: the one answer a prober delivers for every probe it accepted.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"
#include "base/wall_time.h"

namespace tarnd::probe {

// Result.Kind values.
inline constexpr std::string_view kKindReply = "reply";      // the destination answered
inline constexpr std::string_view kKindTTL = "ttl";          // a router: time exceeded
inline constexpr std::string_view kKindUnreach = "unreach";  // unreachable, too big, parameter problem
inline constexpr std::string_view kKindSynAck = "synack";    // TCP: the port accepted
inline constexpr std::string_view kKindRst = "rst";          // TCP: the port refused
inline constexpr std::string_view kKindTimeout = "timeout";  // nothing matched in time
inline constexpr std::string_view kKindError = "error";      // not sent, or the prober closed

struct Result {
  uint64_t Tag = 0;                  // the request's Tag
  int TTL = 0;                       // the request's TTL after defaults
  IpAddr From;                       // who answered; empty for "timeout" and "error"
  std::chrono::nanoseconds RTT{0};   // 0 for "timeout" and "error"
  std::string Kind;                  // one of the kKind values
  int Code = 0;                      // the answer's code (see kindOf)
  bool Late = false;                 // after the timeout, or ambiguous
  std::vector<int> MPLS;             // quoted MPLS labels, top of the stack first
  std::optional<Error> Err;          // Kind "error" only
  WallTime Sent;                     // when the probe was registered
  int MTU = 0;                       // from fragmentation-needed / packet-too-big
  int ReplyTTL = 0;                  // TTL or hop limit of the answer as received
};

}  // namespace tarnd::probe

// hopResult: the answer the scheduler delivers to one round slot, and the
// test of whether an answer came from the traced destination.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"

namespace tarnd::core {

// hopResult::kind values; the same numbers as chop::kind.
inline constexpr uint8_t kKindNone = 0;
inline constexpr uint8_t kKindTTL = 1;
inline constexpr uint8_t kKindReply = 2;
inline constexpr uint8_t kKindUnreach = 3;
inline constexpr uint8_t kKindRst = 4;
inline constexpr uint8_t kKindSynAck = 5;

struct hopResult {
  IpAddr ip;         // the responder; IPv4 in IPv6 form is kept as IPv4
  double rtt = 0;    // milliseconds, rounded to the microsecond; 0 when lost
  bool lost = false;
  bool late = false;
  uint8_t kind = kKindNone;
  int code = 0;
  std::vector<uint32_t> mpls;
  std::optional<Error> err;
};

// True for an answer that the destination itself gave: an echo reply, an
// unreachable sent by the destination, a TCP reset or accept from anywhere,
// or any other kind but time-exceeded sent by the destination.
inline bool fromDestination(const hopResult& r, const IpAddr& dst) {
  switch (r.kind) {
    case kKindReply:
    case kKindRst:
    case kKindSynAck:
      return true;
    case kKindTTL:
    case kKindNone:
      return false;
    default:
      return r.ip.valid() && r.ip == dst;
  }
}

}  // namespace tarnd::core

// csample and chop: one recorded round of one target, as kept in memory, in
// the ring of recent rounds and (encoded by sample_codec.h) in the day files.
//
// Plain values with no invariants enforced by the types: builders keep `hops`
// and `direct` sorted by ascending ttl with at most one entry per ttl, put
// only valid addresses into `ips`, and give `mpls` an entry exactly for the
// hops flagged kHopMpls.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "base/ip_addr.h"
#include "base/wall_time.h"

namespace tarnd::core {

// chop::fl bits.
inline constexpr uint8_t kHopLost = 1;  // no usable reply; rtt is not stored
inline constexpr uint8_t kHopLate = 2;  // reply came after the probe was given up; always with kHopLost
inline constexpr uint8_t kHopDst = 4;   // this hop is the target itself
inline constexpr uint8_t kHopMpls = 8;  // csample::mpls holds labels for this ttl

// csample::fl bits.
inline constexpr uint8_t kSampleFinalOnly = 1;  // the round probed only the final hop

// csample::ips keys: a plain ttl is a regular hop whose address differs from
// the route's; ttl | kDirectIpKey is the address a direct probe was sent to.
inline constexpr uint8_t kDirectIpKey = 0x80;

// chop::kind values index this table; 0 is "no reply kind".
inline constexpr std::array<std::string_view, 6> kReplyKindNames = {"",       "ttl", "reply",
                                                                    "unreach", "rst", "synack"};

// One probed hop of a round.
struct chop {
  uint8_t ttl = 0;   // hop number, 1..255
  uint8_t fl = 0;    // kHop* bits
  uint8_t kind = 0;  // index into kReplyKindNames
  uint8_t code = 0;  // ICMP code, or 0
  uint32_t rtt = 0;  // round-trip time in microseconds; >= 1 when answered, 0 when lost

  bool lost() const { return (fl & kHopLost) != 0; }
  bool late() const { return (fl & kHopLate) != 0; }
  bool dst() const { return (fl & kHopDst) != 0; }

  friend bool operator==(const chop&, const chop&) = default;
};

// One round of one target.
struct csample {
  int64_t t = 0;      // round start, Unix milliseconds
  int32_t route = 0;  // id of the interned route the round followed; 0 when none
  uint8_t fl = 0;     // kSample* bits
  std::vector<chop> hops;    // ascending ttl, at most one per ttl
  std::vector<chop> direct;  // direct probes of chosen hops, ascending ttl; empty when none
  std::map<uint8_t, IpAddr> ips;                 // see kDirectIpKey
  std::map<uint8_t, std::vector<uint32_t>> mpls;  // ttl -> labels, for kHopMpls hops

  WallTime time() const { return FromUnixMillis(t); }
  bool finalOnly() const { return (fl & kSampleFinalOnly) != 0; }

  // The regular hop with this ttl, or nullptr. The pointer is valid until
  // `hops` changes.
  const chop* hop(int ttl) const {
    auto it = std::lower_bound(hops.begin(), hops.end(), ttl,
                               [](const chop& h, int v) { return h.ttl < v; });
    return it != hops.end() && it->ttl == ttl ? &*it : nullptr;
  }

  // The destination's entry: the last hop flagged kHopDst, or nullptr.
  const chop* dstHop() const {
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
      if (it->dst()) return &*it;
    }
    return nullptr;
  }
  friend bool operator==(const csample&, const csample&) = default;
};

}  // namespace tarnd::core

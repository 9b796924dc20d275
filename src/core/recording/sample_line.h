// The "sample" lines of a recording read without a JSON document: a strict
// reader for exactly the form the export writes (keys in its order, no
// blanks, plain numbers, strings without escapes). Anything else is left to
// the general reader, which also names the faults; what this one accepts it
// turns into the same round as the general reader would.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.h"
#include "core/history/route.h"
#include "core/history/sample.h"

namespace tarnd::core {

// An address of a round that is placed once the routes are known: a
// regular hop's only when it differs from its route's, a direct probe's
// always.
struct lineAddr {
  uint8_t key = 0;  // csample::ips key
  bool direct = false;
  bool dst = false;  // the hop is the destination
  IpAddr addr;
};

// What one line tells about the next (paths repeat): parsed address texts
// by csample::ips key, and the number of hops.
struct addrMemo {
  std::array<std::pair<std::string, std::optional<IpAddr>>, 256> byTtl;
  size_t hops = 0;
  const std::optional<IpAddr>& parse(uint8_t ttl, std::string_view text);
};

// Reads `line` into `cs` (ips left empty), its time in ns into `ns`, and
// appends its addresses to `addrs` in line order. False when the line is
// not in the exact form, or holds what the general reader refuses; `cs`,
// `ns` and the added `addrs` are then meaningless.
bool readSampleLine(std::string_view line, addrMemo& memo, csample& cs, int64_t& ns,
                    std::vector<lineAddr>& addrs);

// The compact entry of one hop from its exported fields (RTT in ms rounded
// to whole µs, at least 1 when answered; kind by name; code clamped).
chop makeChop(int64_t ttl, std::string_view kind, int64_t code, bool lost, bool late, double rtt,
              bool dst);

// The address a regular hop at `ttl` has on `rt` (invalid without a route).
IpAddr routeAddr(const route* rt, uint8_t ttl, bool finalOnly, bool dst);

// Puts `addrs` into cs.ips as the general reader does, in order.
void placeAddrs(csample& cs, std::span<const lineAddr> addrs, const route* rt);

}  // namespace tarnd::core

// round: one round of one target while its probes are out, from planning
// until it is recorded. Owned by the target's scheduling state; the
// scheduler reuses recorded rounds (clear()).
#pragma once

#include <cstdint>
#include <vector>

#include "base/ip_addr.h"
#include "base/wall_time.h"
#include "core/rounds/hop_result.h"

namespace tarnd::core {

// One slot of a round: a TTL of the trace (-1 for the final-hop-only slot)
// or, for direct slots, the hop whose address `ip` is pinged.
struct roundSlot {
  int ttl = 0;
  IpAddr ip;          // direct slots only
  bool filled = false;
  hopResult res;
};

struct round {
  uint64_t seq = 0;     // the target's round number
  WallTime t;           // planned start
  bool finalOnly = false;
  int maxTTL = 0;       // highest TTL probed; 0 for final-hop-only rounds
  int64_t destTTL = 0;  // the target's destination TTL when the round started
  std::vector<roundSlot> slots;   // TTL 1 … maxTTL in order, or the one final slot
  std::vector<roundSlot> direct;  // direct pings in planning order
  int pending = 0;  // slots still without result
  int unsent = 0;   // probes of this round not yet sent
  bool complete = false;
  bool building = false;

  // Makes this a new round, keeping the room of the slot lists.
  void clear() {
    std::vector<roundSlot> s = std::move(slots), d = std::move(direct);
    *this = round();
    s.clear();
    d.clear();
    slots = std::move(s);
    direct = std::move(d);
  }

  // The slot for `ttl`, or nullptr.
  roundSlot* slot(int ttl, bool is_direct) {
    if (is_direct) {
      for (auto& s : direct)
        if (s.ttl == ttl) return &s;
      return nullptr;
    }
    if (finalOnly) return !slots.empty() && slots[0].ttl == ttl ? &slots[0] : nullptr;
    if (ttl < 1 || ttl > static_cast<int>(slots.size())) return nullptr;
    return &slots[ttl - 1];
  }
};

}  // namespace tarnd::core

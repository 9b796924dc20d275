// schedState: the scheduling and recording state embedded in every target's
// runtime state. Guarded by the engine lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/rounds/round.h"
#include "core/rounds/route_table.h"
#include "core/rounds/track_state.h"
#include "core/sched/due_link.h"
#include "core/sched/probe_rec.h"

namespace tarnd::core {

// The sharing keys of a target's probes by TTL as its last route gives
// them; kept from round to round while the route and the probe class stay.
// With each key the tag of the probe the target last subscribed to under
// it: the shared map can only hold that one of the target's probes under
// the key, so "does the target subscribe already" needs no search. 0: not
// known since the keys were made (then the probe's subscribers are
// searched).
struct shareKeyCache {
  routeRef route;               // the route they were made from
  std::string cls;              // the probe class and family they start with
  std::vector<shareKey> byTTL;  // index TTL; index 0 and TTLs past the shared prefix empty
  std::vector<uint64_t> lastTag;  // index TTL, as byTTL
};

struct schedState {
  std::vector<std::unique_ptr<round>> rounds;  // open rounds, ascending number
  uint64_t udpSeq = 0;                                // picks the UDP port of the next probe
  trackState track;
  shareKeyCache keys;
  dueLink link;  // the scheduler's due index; leaves it on destruction
};

}  // namespace tarnd::core

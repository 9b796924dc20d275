// targetRT: the runtime state of one target beside its stored record. Owned
// by the engine's target map and guarded by the engine lock.
//
// The history store, ring of recent rounds, route table, rollup aggregator
// and route change detector join this record with the units that own them;
// the fields below are those the engine's own operations use today.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ip_addr.h"
#include "base/wall_time.h"
#include "core/sched/sched_state.h"
#include "core/targets/address.h"
#include "model/comment.h"
#include "model/config.h"
#include "model/sample.h"
#include "model/target.h"

namespace tarnd::core {

struct targetRT {
  model::Target t;      // identical to the entry in the persisted list
  model::Config cfg;    // the configuration in use
  ParsedAddress parsed; // of t.Address; family = t.Family when the address gave none
  IpAddr dst;           // traced address; invalid until a name resolves
  std::vector<IpAddr> addrs;  // all addresses of the last successful resolution

  std::vector<model::RouteChange> changes;
  std::vector<model::Comment> comments;
  bool commentsDirty = false;  // comments must be written by the persistence

  // Round scheduling.
  WallTime nextRound;                  // zero: not yet placed
  std::chrono::nanoseconds phase{0};   // offset within the interval
  uint64_t seq = 0;
  uint64_t nextFinal = 0;

  // Destination and route tracking.
  int64_t destTTL = 0;
  int64_t lostStreak = 0;  // rounds in a row whose destination probe was lost
  uint64_t lastRoute = 0;

  // Name resolution.
  WallTime resolveAt;
  WallTime followAt;
  bool resolving = false;

  // Round recording.
  int64_t samples = 0;
  WallTime firstData;
  WallTime lastSample;
  int64_t clockBehind = 0;

  std::string err;  // the target's current error text

  // "sample" event pacing.
  bool emitPending = false;
  WallTime lastEmit;

  schedState sched;  // open rounds, route table and route tracking
};

}  // namespace tarnd::core

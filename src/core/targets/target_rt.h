// targetRT: the runtime state of one target beside its stored record. Owned
// by the engine's target map and guarded by the engine lock.
//
// The target owns its history: the store (shared with query snapshots, which
// may outlive the target), the ring of recent rounds and the rollup
// aggregator; the route table and change detector live in sched.track.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/ip_addr.h"
#include "base/wall_time.h"
#include "core/history/aggregator.h"
#include "core/history/ring.h"
#include "core/history/tstore.h"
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
  uint64_t commentsVersion = 0;  // of the last copy handed to the store for writing

  // Round scheduling.
  WallTime nextRound;                  // zero: not yet placed
  std::chrono::nanoseconds phase{0};   // offset within the interval
  uint64_t seq = 0;
  uint64_t nextFinal = 0;

  // Destination and route tracking.
  int64_t destTTL = 0;
  int64_t lostStreak = 0;  // rounds in a row whose destination answered only deeper than destTTL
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

  // History. `store` is never null once the record is built: memory-only
  // (no folder) for Keep "discard" or an engine without a data folder.
  std::shared_ptr<tstore> store;
  ring recent;     // recent rounds, sized by ring::forStore(store->persistent())
  aggregator agg;  // open rollup buckets
};

}  // namespace tarnd::core

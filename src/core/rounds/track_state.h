// trackState: what the round recorder keeps per target beside the fields of
// targetRT it shares with the engine (destTTL, lostStreak, lastRoute as an
// id, samples, firstData, lastSample, clockBehind, err, emit pacing).
// Guarded by the engine lock, except `routes`, which has its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/ip_addr.h"
#include "base/wall_time.h"
#include "core/rounds/change_detector.h"
#include "core/rounds/route_table.h"

namespace tarnd::core {

struct trackState {
  int64_t deepest = 0;      // deepest TTL answered in the last recorded full round
  int64_t sinceDstAtL = 0;  // rounds since the destination last answered at destTTL
  int64_t placeTTL = 0;     // where a silent destination is recorded
  int64_t placeHold = 0;    // rounds that place was kept against a shallower answer
  routeRef lastRoute;       // valid only while its id equals targetRT::lastRoute
  routeRef firstRoute;
  // Index ttl-1: the distinct addresses of the first full rounds, in the
  // order first seen (a handful per TTL).
  std::vector<std::vector<IpAddr>> firstSeen;
  int64_t firstSeenN = 0;
  int64_t lastDstLost = 0;  // consecutive rounds whose destination entry was lost
  WallTime lastDstAnswer;
  WallTime dstLostSince;
  std::shared_ptr<routeTable> routes = std::make_shared<routeTable>();
  changeDetector detector;
};

}  // namespace tarnd::core

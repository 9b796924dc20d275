// pending: one outstanding probe inside the matching core.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/wall_time.h"
#include "probe/match/match_key.h"
#include "probe/request.h"

namespace tarnd::probe {

struct pending {
  Request req;                    // normalised
  std::vector<matchKey> keys;     // the keys it is registered under
  WallTime sent;                  // just before the packet left
  std::chrono::nanoseconds timeout{0};  // req.Timeout
  WallTime final;                 // sent + timeout + late window: delivered as timeout then

  // Guarded by the core's mutex.
  int idx = -1;       // position in the deadline heap; -1 when not in it
  bool done = false;  // a result has been, or is being, delivered

  // Run once, outside the core's mutex, just before the result is built
  // (returns ports, sockets, leases to their pools). Set before add().
  std::function<void()> release;
  // Answers that quote a destination must quote req.Dst.
  bool checkDst = false;
  // 0, or the round-trip time from which an answer counts as late unless
  // `sole` is set.
  std::chrono::nanoseconds ambiguousAfter{0};
  // Set (from any thread) when the answer cannot belong to a retransmission.
  std::atomic<bool> sole{false};
};

using pendingPtr = std::shared_ptr<pending>;

}  // namespace tarnd::probe

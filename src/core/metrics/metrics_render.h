// The engine's live figures in the Prometheus text exposition format. The
// engine copies a metricsSnap under its lock (counters, and each target's
// recent rounds still packed); RenderMetrics decodes them, computes the
// per-hop statistics and writes the text without any lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/history/ring.h"
#include "core/stats/trace_stats.h"

namespace tarnd::core {

// One target as the metrics see it.
struct metricsTarget {
  std::string id;
  std::string label;    // empty: the address stands in
  std::string address;  // the destination address; empty when unresolved
  int64_t rounds = 0;        // rounds recorded since the engine started
  int64_t routeChanges = 0;  // route changes held in memory
  bool finalOnly = false;    // the target probes only its final hop
  ringWindow recent;   // ring rounds of the last minute, oldest first
  RouteLookup routes;             // over the target's route table
};

// One alert instance (a whole target when `hop` is empty).
struct metricsAlert {
  std::string alertID;
  std::string name;
  std::string targetID;
  std::string hop;
  bool firing = false;
};

struct metricsSnap {
  uint64_t sent = 0;
  uint64_t coalesced = 0;
  double pps = 0;  // rounded to one decimal
  uint64_t overscheduled = 0;
  int64_t pending = 0;
  std::vector<metricsTarget> targets;  // in the engine's target order
  std::vector<metricsAlert> alerts;    // any order; rendered sorted
};

// The exposition text: each family's HELP and TYPE lines, then its samples,
// families in the order of their first sample. Target and hop series carry
// the target's id ("target_id") and alert series the alert's id
// ("alert_id"), so that namesakes never share a series.
std::string RenderMetrics(const metricsSnap& snap);

}  // namespace tarnd::core

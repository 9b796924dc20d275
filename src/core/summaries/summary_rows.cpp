/*
 * Reduces a member's window of rounds to one hop's statistics, then words its state from those
 * figures or, for a destination or a paused target, from the target's facts and its separate
 * recent figures.
 */
#include "core/summaries/summary_rows.h"

#include <fmt/format.h>

#include "core/stats/trace_stats.h"

namespace tarnd::core {
std::string hopState(const model::Hop& hop, int64_t warnMs, int64_t critMs) {
  // Must precede the loss test: with no probes, 0 lost >= 0 sent would read as down.
  if (hop.Count == 0) return std::string(model::kStateOK);
  if (hop.Lost >= hop.Count) return std::string(model::kStateDown);
  // An average of 0 never counts as slow, even against a limit of 0.
  const bool avg = hop.Avg > 0;
  if (hop.PL >= 10 || (avg && hop.Avg >= static_cast<double>(critMs))) {
    return std::string(model::kStateCrit);
  }
  if (hop.Lost > 0 || (avg && hop.Avg >= static_cast<double>(warnMs))) {
    return std::string(model::kStateWarn);
  }
  return std::string(model::kStateOK);
}

model::SummaryRow summaryRow(const summaryInput& in) {
  model::SummaryRow row;
  row.Target = in.member.Target;
  row.TTL = in.member.TTL;
  auto [rounds, capped] = in.snap.rounds(in.from, in.to);
  (void)capped;
  const int ttl = static_cast<int>(in.member.TTL);
  row.Hop = hopStats(rounds, in.snap.routes, ttl);
  if (ttl > 0 && !in.facts.paused) {
    row.State = hopState(row.Hop, in.facts.warnMs, in.facts.critMs);
  } else {
    row.State = stateOf(in.facts, in.recentDest);
  }
  if (ttl > 0) {
    row.Name = fmt::format("{} · hop {}", in.label, ttl);
  } else {
    row.Name = in.label;
    // Only a destination row falls back to dst; a hop row without an address keeps it empty.
    if (row.Hop.IP.empty()) row.Hop.IP = in.dst;
  }
  return row;
}

}  // namespace tarnd::core

/*
 * Reduces a target's runtime state and its destination statistics to one word. stateFactsOf copies
 * the few fields that matter, and stateOf then tests them from the strongest rule to the weakest,
 * so the order of its checks is the priority.
 */
#include "core/targets/state_word.h"

namespace tarnd::core {

stateFacts stateFactsOf(const targetRT& rt) {
  stateFacts f;
  f.paused = rt.t.Paused;
  f.resolved = rt.dst.valid();
  f.resolveFailed = !rt.t.ResolveError.empty();
  f.failedEarly = !rt.err.empty() && rt.samples == 0;
  // This is the streak of the route tracker, not rt.lostStreak, which counts rounds answered only
  // deeper than destTTL.
  f.lostStreak = rt.sched.track.lastDstLost;
  f.warnMs = rt.cfg.WarnMs;
  f.critMs = rt.cfg.CritMs;
  return f;
}

std::string stateOf(const stateFacts& f, const model::Hop& dest) {
  if (f.paused) return std::string(model::kStatePaused);
  if (!f.resolved) {
    return std::string(f.resolveFailed ? model::kStateError : model::kStateResolving);
  }
  if (f.failedEarly) return std::string(model::kStateError);
  if (f.lostStreak >= kDownStreak) return std::string(model::kStateDown);
  // Without statistics no threshold applies and the word is "ok".
  if (dest.Count > 0) {
    double crit = static_cast<double>(f.critMs);
    double warn = static_cast<double>(f.warnMs);
    // Loss alone can decide: 10 is "crit" and 4 is "warn". With warnMs 100 and critMs 200, an
    // average of 120 without loss is "warn". An average of 0 never counts as slow.
    if (dest.PL >= 10 || (dest.Avg > 0 && dest.Avg >= crit)) return std::string(model::kStateCrit);
    if (dest.PL > 0 || (dest.Avg > 0 && dest.Avg >= warn)) return std::string(model::kStateWarn);
  }
  return std::string(model::kStateOK);
}

std::string stateOf(const targetRT& rt, const model::Hop& dest) {
  return stateOf(stateFactsOf(rt), dest);
}

}  // namespace tarnd::core

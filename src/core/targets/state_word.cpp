#include "core/targets/state_word.h"

namespace tarnd::core {

std::string stateOf(const targetRT& rt, const model::Hop& dest) {
  if (rt.t.Paused) return std::string(model::kStatePaused);
  if (!rt.dst.valid()) {
    return std::string(rt.t.ResolveError.empty() ? model::kStateResolving : model::kStateError);
  }
  if (!rt.err.empty() && rt.samples == 0) return std::string(model::kStateError);
  if (rt.sched.track.lastDstLost >= kDownStreak) return std::string(model::kStateDown);
  if (dest.Count > 0) {
    double crit = static_cast<double>(rt.cfg.CritMs);
    double warn = static_cast<double>(rt.cfg.WarnMs);
    if (dest.PL >= 10 || (dest.Avg > 0 && dest.Avg >= crit)) return std::string(model::kStateCrit);
    if (dest.PL > 0 || (dest.Avg > 0 && dest.Avg >= warn)) return std::string(model::kStateWarn);
  }
  return std::string(model::kStateOK);
}

}  // namespace tarnd::core

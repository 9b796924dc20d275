/*
 * Adds a member to a summary or removes it with one Engine::SummaryMember call, whose last
 * argument is true for adding, and passes its error on.
 */
#include "core/summaries/summary_action.h"

#include "core/engine/engine.h"

namespace tarnd::core {

Expected<std::string> runSummaryAction(Engine& engine, const model::Action& action,
                                       const std::string& target, int64_t ttl) {
  if (Expected<void> r = engine.SummaryMember(action.Summary, target, ttl, !action.Remove); !r) {
    return Fail(r.error());
  }
  return std::string(action.Remove ? "removed from summary" : "added to summary");
}

}  // namespace tarnd::core

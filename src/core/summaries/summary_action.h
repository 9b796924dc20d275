// The "summary" alert action: puts the alert's target (or the watched hop)
// into the summary the action names, or takes it out when the action says
// Remove. Called by the action runner without the engine lock.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "model/alert.h"

namespace tarnd::core {

class Engine;

// `ttl` is 0 for an instance that watches the whole target, else the
// watched hop's TTL. The result text for the "action" event ("added to
// summary" or "removed from summary"); a member already present (or already
// absent) is no error. Fails with Engine::SummaryMember's errors ("no
// summary <id>", the built-in summary refused).
[[nodiscard]] Expected<std::string> runSummaryAction(Engine& engine, const model::Action& action,
                                                     const std::string& target, int64_t ttl);

}  // namespace tarnd::core

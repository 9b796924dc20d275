// History queries of the engine. Placeholder until the stores are wired in:
// every query answers that history is not available yet.
#include "core/engine/engine.h"
#include "core/engine/errors.h"

namespace tarnd::core {
namespace {
Error notYet() { return Error("history is not available yet"); }
}  // namespace

Expected<model::Trace> Engine::Trace(const std::string&, const Focus&) { return Fail(notYet()); }
Expected<std::vector<model::Point>> Engine::Timeline(const std::string&, int, WallTime, int,
                                                     WallTime) {
  return Fail(notYet());
}
Expected<std::vector<model::Sample>> Engine::Samples(const std::string&, WallTime, WallTime) {
  return Fail(notYet());
}
Expected<std::vector<model::RouteChange>> Engine::RouteChanges(const std::string&, WallTime,
                                                               WallTime) {
  return Fail(notYet());
}
Expected<std::vector<model::Hop>> Engine::RouteAt(const std::string&, WallTime) {
  return Fail(notYet());
}

}  // namespace tarnd::core

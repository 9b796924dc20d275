// The scheduler's and the round recorder's hooks into the engine: the clock,
// the log, interface addresses, the events, and the target's history (ring,
// store, rollups). The alerts attach to the recorder hooks as they arrive.
// Hooks run under the engine lock.
#include "core/engine/engine.h"
#include "core/engine/interface_addr.h"
#include "model/codec.h"
#include "model/json_writer.h"

namespace tarnd::core {

schedHooks Engine::makeSchedHooks() {
  schedHooks h;
  h.log = [this](LogLevel l, std::string_view s) { opt_.Log(l, s); };
  h.now = [this] { return clock_->Now(); };
  // The source of a probe bound to an interface by name: from the list
  // the app is offered (the Interfaces option, else the host's).
  auto addrs = std::make_shared<interfaceAddrs>([this] {
    return opt_.Interfaces ? opt_.Interfaces() : SystemInterfaces()();
  });
  h.interfaceAddr = [this, addrs](const std::string& name, bool v4) {
    return addrs->lookup(name, v4, clock_->Now());
  };
  h.record = [this](targetRT& rt, const round& rd, WallTime now) { recorder_.recordRound(rt, rd, now); };
  return h;
}

recordHooks Engine::makeRecordHooks() {
  recordHooks h;
  h.log = [this](LogLevel l, std::string_view s) { opt_.Log(l, s); };
  h.newRoute = [this](targetRT& rt, const route& r) {
    rt.store->appendRoute(r);
    lookupRoute(r);
  };
  h.keep = [this](targetRT& rt, const csample& cs) { keepRoundLocked(rt, cs); };
  h.rewind = [this](targetRT& rt, WallTime now) { return rewindLocked(rt, now); };
  h.recover = [this](targetRT& rt, WallTime now) { recoverAfterRewindLocked(rt, now); };
  h.routeChange = [this](targetRT& rt, const model::RouteChange& c) {
    rt.store->appendChange(c);
    model::JsonWriter w;
    w.BeginObject();
    w.Key("target");
    w.String(rt.t.ID);
    w.Key("change");
    model::WriteJson(w, c);
    w.EndObject();
    emit("route", w.Take());
  };
  h.evaluate = [this](targetRT& rt, const csample&) { al_.onRound(rt, st_.Alerts, clock_->Now()); };
  h.sampleEvent = [this](targetRT& rt, WallTime t) { emit("sample", SampleEventJson(rt.t.ID, t)); };
  return h;
}

// Targets are tracked by the scheduler when their phase is assigned (add,
// load, unpause, reset, new interval). A target that reached the map some
// other way would never be stepped, so the count is checked on every step.
void Engine::trackTargetsLocked() {
  if (sched_.tracked() == targets_.size()) return;
  for (auto& [id, rt] : targets_)
    if (!sched_.tracks(*rt)) sched_.track(*rt);
}

}  // namespace tarnd::core

/*
 * Turns the engine's status, network and event records into JSON text. Each public function fills
 * a writer of its own in a fixed key order and returns the text with Take. WriteNetwork writes
 * into a writer it is given, so the same object serves alone and inside a status. Empty error
 * texts and unset network fields leave out their keys, while the counters and the running flag of
 * a status are written even when zero or false.
 */
#include "core/engine/status.h"

#include "model/codec.h"
#include "model/json_writer.h"

namespace tarnd::core {
namespace {

// A Kind of "wifi" with VPN set and the rest empty gives {"kind":"wifi","vpn":true}; with nothing
// set the result is {}.
void WriteNetwork(model::JsonWriter& w, const NetworkInfo& n) {
  w.BeginObject();
  if (!n.Interface.empty()) {
    w.Key("interface");
    w.String(n.Interface);
  }
  if (!n.Gateway.empty()) {
    w.Key("gateway");
    w.String(n.Gateway);
  }
  if (!n.Kind.empty()) {
    w.Key("kind");
    w.String(n.Kind);
  }
  if (n.VPN) {
    w.Key("vpn");
    w.Bool(true);
  }
  w.EndObject();
}

}  // namespace

std::string ToJson(const NetworkInfo& n) {
  model::JsonWriter w;
  WriteNetwork(w, n);
  return w.Take();
}

std::string ToJson(const Status& s) {
  model::JsonWriter w;
  w.BeginObject();
  w.Key("caps");
  model::WriteJson(w, s.Caps);
  w.Key("pps");
  w.Real(s.PPS);
  w.Key("targets");
  w.Int(s.Targets);
  w.Key("active");
  w.Int(s.Active);
  w.Key("running");
  w.Bool(s.Running);
  w.Key("overscheduled");
  w.Int(static_cast<int64_t>(s.Overscheduled));
  w.Key("pending");
  w.Int(s.Pending);
  w.Key("inflight");
  w.Int(s.Inflight);
  w.Key("coalesced");
  w.Int(static_cast<int64_t>(s.Coalesced));
  w.Key("sent");
  w.Int(static_cast<int64_t>(s.Sent));
  w.Key("mode");
  w.String(s.Mode);
  w.Key("version");
  w.String(s.Version);
  w.Key("started");
  w.Time(s.Started, model::TimeZone::kLocal);
  if (!s.ProberError.empty()) {
    w.Key("proberError");
    w.String(s.ProberError);
  }
  if (!s.StateError.empty()) {
    w.Key("stateError");
    w.String(s.StateError);
  }
  // The key is present even when no network is known; its value is then {}.
  w.Key("network");
  WriteNetwork(w, s.Network);
  w.EndObject();
  return w.Take();
}

std::string ToJson(const TickEvent& e) {
  model::JsonWriter w;
  w.BeginObject();
  w.Key("pps");
  w.Real(e.PPS);
  w.Key("pending");
  w.Int(e.Pending);
  w.Key("overscheduled");
  w.Int(static_cast<int64_t>(e.Overscheduled));
  // Here "targets" is an array, empty when there are none, while in a status the same key holds a
  // count.
  w.Key("targets");
  w.BeginArray();
  for (const TickTarget& t : e.Targets) {
    w.BeginObject();
    w.Key("id");
    w.String(t.ID);
    w.Key("cur");
    w.Real(t.Cur);
    w.Key("pl");
    w.Real(t.PL);
    w.Key("avg");
    w.Real(t.Avg);
    w.Key("state");
    w.String(t.State);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::string SampleEventJson(const std::string& target, WallTime t) {
  model::JsonWriter w;
  w.BeginObject();
  w.Key("target");
  w.String(target);
  w.Key("t");
  w.Time(t, model::TimeZone::kLocal);
  w.EndObject();
  return w.Take();
}

}  // namespace tarnd::core

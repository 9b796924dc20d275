// The status record, the settings copy and the current network.
#include <cmath>

#include "core/config/settings_patch.h"
#include "core/engine/engine.h"

namespace tarnd::core {
namespace {

// Answers questions about the engine with copies made under its lock, so callers can keep a result
// without holding anything. Probe capabilities are carried over field by field, so a new one
// reaches the status only once it is added here as well.
model::Caps ToModelCaps(const probe::Caps& c) {
  model::Caps m;
  m.ICMP = c.ICMP;
  m.UDP = c.UDP;
  m.TCP = c.TCP;
  m.Paris = c.Paris;
  m.IPv6 = c.IPv6;
  m.Privileged = c.Privileged;
  m.Notes = c.Notes;
  m.Methods = c.Methods;
  m.ParisICMP = c.ParisICMP;
  m.ParisUDP = c.ParisUDP;
  m.ParisTCP = c.ParisTCP;
  return m;
}

}  // namespace

Status Engine::GetStatus() {
  std::lock_guard lock(mu_);
  Status s;
  s.Caps = ToModelCaps(proberCaps_);
  // Appended to the copy in s, not to proberCaps_, so repeated calls do not pile up notes.
  if (!proberErr_.empty()) s.Caps.Notes.push_back("Probing is unavailable: " + proberErr_);
  const WallTime now = clock_->Now();
  // Rounds to one decimal: 12.34 becomes 123.4, then 123, then 12.3.
  s.PPS = std::round(sched_.pps(now) * 10) / 10;
  s.Overscheduled = sched_.stats().overscheduled;
  s.Pending = static_cast<int64_t>(sched_.queued());
  s.Inflight = static_cast<int64_t>(sched_.inflight());
  s.Coalesced = sched_.stats().coalesced;
  s.Sent = sched_.stats().sent;
  s.Targets = static_cast<int64_t>(targets_.size());
  for (const auto& [id, rt] : targets_) {
    if (!rt->t.Paused) ++s.Active;
  }
  s.Running = running_;
  s.Mode = opt_.Mode;
  s.Version = opt_.Version;
  s.Started = started_;
  s.ProberError = proberErr_;
  s.StateError = stateErr_;
  s.Network = network_;
  return s;
}

model::Settings Engine::Settings() {
  std::lock_guard lock(mu_);
  // Callers get the result of MaskedSettings, not st_.Settings as stored.
  return MaskedSettings(st_.Settings);
}

void Engine::SetNetwork(std::string interface, std::string gateway, std::string kind, bool vpn) {
  std::lock_guard lock(mu_);
  network_ = NetworkInfo{std::move(interface), std::move(gateway), std::move(kind), vpn};
}

NetworkInfo Engine::Network() {
  std::lock_guard lock(mu_);
  return network_;
}

}  // namespace tarnd::core

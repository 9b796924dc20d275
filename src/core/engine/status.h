// The engine's status record and the payloads of its events, with their
// JSON form.
#pragma once

#include <string>
#include <vector>

#include "base/wall_time.h"
#include "model/caps.h"

namespace tarnd::core {

// The current network as the host detected it; every key omitted when empty.
struct NetworkInfo {
  std::string Interface;
  std::string Gateway;
  std::string Kind;  // "wifi", "ethernet" or "other"
  bool VPN = false;

  bool operator==(const NetworkInfo&) const = default;
};

struct Status {
  model::Caps Caps;
  double PPS = 0;  // one decimal
  int64_t Targets = 0;
  int64_t Active = 0;
  bool Running = false;
  uint64_t Overscheduled = 0;
  int64_t Pending = 0;
  int64_t Inflight = 0;
  uint64_t Coalesced = 0;
  uint64_t Sent = 0;
  std::string Mode;
  std::string Version;
  WallTime Started;
  std::string ProberError;  // omitted when empty
  // Why changes are not reaching the state file (it could not be read at
  // start, or the last save failed); omitted when empty.
  std::string StateError;
  NetworkInfo Network;
};

struct TickTarget {
  std::string ID;
  double Cur = 0;
  double PL = 0;
  double Avg = 0;
  std::string State;
};

struct TickEvent {
  double PPS = 0;
  int64_t Pending = 0;
  uint64_t Overscheduled = 0;
  std::vector<TickTarget> Targets;
};

std::string ToJson(const NetworkInfo& n);
std::string ToJson(const Status& s);
std::string ToJson(const TickEvent& e);
// {"target": id, "t": time}
std::string SampleEventJson(const std::string& target, WallTime t);

}  // namespace tarnd::core

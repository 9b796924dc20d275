// What the group diagnosis reads: each target's own diagnosis of one window
// and the routes it followed in that window, with names and AS data.
// Plain values; the engine assembles them, tests build them by hand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/ip_addr.h"
#include "base/wall_time.h"
#include "core/text/zone.h"
#include "model/diagnosis.h"

namespace tarnd::core {

// One answering hop of a route.
struct groupHop {
  int ttl = 0;
  IpAddr ip;
  std::string name;    // reverse name, "" when unknown
  int64_t asn = 0;     // 0 when unknown
  std::string asName;
};

// One route a target followed during the window: its answering hops in
// ascending TTL, and how many rounds followed it.
struct groupRoute {
  std::vector<groupHop> hops;
  int64_t rounds = 0;
};

struct groupMember {
  std::string id;
  std::string label;           // the target's label, or its address
  model::Diagnosis diag;       // the target's own diagnosis of the window
  std::vector<groupRoute> routes;  // most followed first
};

struct groupInput {
  std::vector<groupMember> members;
  WallTime from, to;
  // Incidents closer than this still count as one time: the width of the
  // buckets the incidents were found in.
  int64_t slackMs = 60'000;
  Zone zone = Zone::Local();
};

}  // namespace tarnd::core

// The diagnosis of one target's window of history: is the connection
// healthy, and if not, where along the path does the problem lie.
//
// `diagnose` is pure computation over its input (rounds, routes, rollup
// parts of a snapshot); it holds no lock, writes nothing and may run
// concurrently with other diagnoses over the same read-only data.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"
#include "core/engine/status.h"
#include "core/history/sample.h"
#include "core/history/tsnap.h"
#include "core/stats/quality.h"
#include "core/stats/trace_stats.h"
#include "model/records.h"

namespace tarnd::core {

// Fewer rounds than this give no verdict beyond "insufficient".
inline constexpr int64_t kMinDiagRounds = 20;
// Fewer than this lower the confidence.
inline constexpr int64_t kFirmDiagRounds = 100;

// What the diagnosis needs to know of one address.
struct diagHopInfo {
  std::string ip;
  std::string name;
  int64_t asn = 0;
  std::string asName;
};

// Everything the analysis reads, assembled by the caller. The spans and the
// route lookup must stay valid for the call.
struct diagInput {
  model::Target target;
  model::Config cfg;
  IpAddr dst;                          // may be invalid
  std::span<const csample> rounds;     // oldest first
  RouteLookup routes;
  std::vector<model::RouteChange> changes;
  int64_t from = 0, to = 0;            // Unix ms; zero: taken from the rounds
  NetworkInfo network;
  // The subnets of the machine's own interfaces ("192.0.2.7/24"): hops in
  // them are the home network wherever they sit on the path.
  std::vector<std::string> localNets;
  std::function<diagHopInfo(const IpAddr&)> info;  // empty: address text only
  bool asnOn = false;
  QualityProfile profile = QualityProfiles()[0];
  std::span<const rollupPart> parts;   // rollups before the raw rounds, oldest first
  int64_t keepRawDays = model::kDefaultKeepRawDays;
  int64_t keptFrom = 0;                // Unix ms from which raw rounds are kept
  bool capped = false;                 // raw rounds were replaced because of the round limit
};

// The diagnosis of the input's window.
[[nodiscard]] Expected<model::Diagnosis> diagnose(const diagInput& in);

// A pattern key of `Diagnosis.Patterns` ("outage-upstream") in words for
// people ("outages beyond your own network"); an unknown key unchanged.
std::string patternWords(std::string_view key);
// The patterns in words, joined by ", ".
std::string patternsText(const std::vector<std::string>& keys);

}  // namespace tarnd::core

// Incident, Segment, SummaryPart and Diagnosis: the result of diagnosing a
// window of one target's history.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/wall_time.h"
#include "model/hop.h"

namespace tarnd::model {

// Diagnosis.Verdict values.
inline constexpr std::string_view kVerdictClean = "clean";
inline constexpr std::string_view kVerdictRateLimitedOnly = "rate-limited-only";
inline constexpr std::string_view kVerdictLocal = "local";
inline constexpr std::string_view kVerdictISP = "isp";
inline constexpr std::string_view kVerdictPeering = "peering";
inline constexpr std::string_view kVerdictTransit = "transit";
inline constexpr std::string_view kVerdictDestination = "destination";
inline constexpr std::string_view kVerdictOutageLocal = "outage-local";
inline constexpr std::string_view kVerdictOutageUpstream = "outage-upstream";
inline constexpr std::string_view kVerdictInsufficient = "insufficient";

// Diagnosis.Confidence values.
inline constexpr std::string_view kConfidenceLow = "low";
inline constexpr std::string_view kConfidenceMedium = "medium";
inline constexpr std::string_view kConfidenceHigh = "high";

// Incident.Kind values.
inline constexpr std::string_view kIncidentLatency = "latency";
inline constexpr std::string_view kIncidentLoss = "loss";
inline constexpr std::string_view kIncidentOutage = "outage";

// Quality ratings (Diagnosis.Quality).
inline constexpr std::string_view kQualityGood = "good";
inline constexpr std::string_view kQualityFair = "fair";
inline constexpr std::string_view kQualityPoor = "poor";

// A stretch of bad or missing service.
struct Incident {
  WallTime Start;
  WallTime End;
  double PL = 0;       // percent
  double P50 = 0;      // ms
  double P95 = 0;      // ms
  double Jitter = 0;   // ms
  int64_t Count = 0;   // rounds
  bool Route = false;  // a route change fell in it (JSON "routeChange")
  std::string Kind;    // one of the kIncident* values
  int64_t Resolution = 0;  // rollup level seconds (60, 900, 3600); 0 = raw rounds

  bool operator==(const Incident&) const = default;
};

// The suspect part of a path.
struct Segment {
  int64_t FromTTL = 0;
  int64_t ToTTL = 0;
  std::string FromIP;
  std::string ToIP;
  std::string Owner;

  bool operator==(const Segment&) const = default;
};

// A stretch of a diagnosed window that came from rollups.
struct SummaryPart {
  WallTime From;
  WallTime To;
  int64_t Resolution = 0;
  int64_t Rounds = 0;

  bool operator==(const SummaryPart&) const = default;
};

// The lists without omission are written as null when absent and as []
// when present but empty, so std::optional tells the two apart.
struct Diagnosis {
  std::string Target;
  WallTime From;
  WallTime To;
  std::string Verdict;
  std::string Confidence;
  std::string Headline;
  std::optional<std::vector<std::string>> Evidence;
  std::optional<std::vector<std::string>> NextSteps;
  std::optional<model::Segment> Suspect;
  std::optional<std::vector<Incident>> Incidents;
  std::optional<std::map<int64_t, std::string>> HopTags;  // TTL → tag
  std::vector<std::string> Patterns;
  std::vector<std::string> Gaps;
  Hop Dest;
  std::string Profile;  // quality profile id
  std::string Quality;  // "good", "fair" or "poor"
  int64_t Samples = 0;
  std::vector<SummaryPart> Summarised;

  bool operator==(const Diagnosis&) const = default;
};

}  // namespace tarnd::model

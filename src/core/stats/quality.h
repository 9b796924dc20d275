// Quality profiles: named thresholds for what an application needs from a
// path (latency, jitter, loss), and the rating of a hop against them.
//
// The built-in list is fixed and immutable; lookups return references into it
// that stay valid for the life of the program.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/hop.h"
#include "model/json_writer.h"

namespace tarnd::core {

struct QualityProfile {
  std::string id;
  std::string name;
  double fairRtt = 0;  // ms
  double poorRtt = 0;
  double fairJitter = 0;  // ms
  double poorJitter = 0;
  double fairLoss = 0;  // %
  double poorLoss = 0;

  friend bool operator==(const QualityProfile&, const QualityProfile&) = default;
};

// The rating of a hop: "good", "fair" or "poor" ("" for a hop that counted
// nothing) with one reason per threshold reached, in the order latency,
// jitter, loss.
struct QualityRating {
  std::string rating;
  std::vector<std::string> reasons;
};

// The built-in profiles in their fixed order ("voip" first).
std::span<const QualityProfile> QualityProfiles();

// The profile with this id, compared without regard to case; the first
// profile for an empty or unknown id.
const QualityProfile& LookupQualityProfile(std::string_view id);

// Rates `hop` against `profile`: latency is the hop's median, checked (with
// jitter) only when some probe was answered; loss is always checked.
QualityRating rate(const QualityProfile& profile, const model::Hop& hop);

// A threshold or measured value as written in reasons: no decimals from 10
// up, else at most one decimal without trailing zeros ("2", "2.5", "13").
std::string trimFloat(double x);

// The JSON object of a profile, keys in declaration order, numbers and
// text written like every other record's.
void WriteJson(model::JsonWriter& w, const QualityProfile& p);

}  // namespace tarnd::core

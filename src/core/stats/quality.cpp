/*
 * Holds the fixed table of application profiles and grades a measured hop against one of them.
 * rate() puts latency, jitter and loss through one shared check, which can only move the level
 * from good towards poor and adds a reason for each value that reaches a threshold. WriteJson
 * writes a single profile as an object into the caller's writer.
 */
#include "core/stats/quality.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace tarnd::core {
namespace {

// Rows follow the field order of QualityProfile, so two swapped numbers still compile. The first
// row is also the fallback for unknown ids, so its place matters.
const std::array<QualityProfile, 5> kProfiles = {{
    {"voip", "VoIP", 300, 400, 30, 50, 1, 3},
    {"video", "Video call", 300, 500, 30, 60, 1, 5},
    {"gaming", "Gaming", 80, 150, 15, 30, 1, 3},
    {"remote", "Remote desktop", 150, 300, 30, 60, 1, 3},
    {"web", "Web and email", 400, 1000, 100, 200, 2, 5},
}};

// Folds only A to Z, whatever the locale; all other characters must match exactly, and blanks are
// not trimmed.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

enum class Level { kGood, kFair, kPoor };

}  // namespace

std::span<const QualityProfile> QualityProfiles() { return kProfiles; }

const QualityProfile& LookupQualityProfile(std::string_view id) {
  for (const QualityProfile& p : kProfiles) {
    if (EqualFoldAscii(p.id, id)) return p;
  }
  return kProfiles.front();
}

QualityRating rate(const QualityProfile& profile, const model::Hop& hop) {
  QualityRating out;
  // Without this exit a hop with no probes would pass the loss check at 0% and be rated good.
  if (hop.Count == 0) return out;
  Level level = Level::kGood;
  // Poor is tested first, so a value past both limits yields one reason: for voip a latency of 350
  // is fair, 400 is poor. A NaN fails both comparisons and adds nothing.
  auto check = [&](std::string_view what, double value, double fair, double poor,
                   std::string_view unit) {
    if (value >= poor) {
      level = Level::kPoor;
      out.reasons.push_back(fmt::format("{} {}{} ≥ {}{} (poor for {})", what, trimFloat(value),
                                        unit, trimFloat(poor), unit, profile.name));
    } else if (value >= fair) {
      // Keeps an earlier poor: poor latency followed by fair loss stays poor.
      if (level == Level::kGood) level = Level::kFair;
      out.reasons.push_back(fmt::format("{} {}{} ≥ {}{} (fair for {})", what, trimFloat(value),
                                        unit, trimFloat(fair), unit, profile.name));
    }
  };
  if (hop.Lost < hop.Count) {
    check("latency", hop.P50, profile.fairRtt, profile.poorRtt, " ms");
    check("jitter", hop.Jitter, profile.fairJitter, profile.poorJitter, " ms");
  }
  check("loss", hop.PL, profile.fairLoss, profile.poorLoss, "%");
  switch (level) {
    case Level::kGood:
      out.rating = "good";
      break;
    case Level::kFair:
      out.rating = "fair";
      break;
    case Level::kPoor:
      out.rating = "poor";
      break;
  }
  return out;
}

std::string trimFloat(double x) {
  if (x >= 10) return fmt::format("{:.0f}", x);
  std::string s = fmt::format("{:.1f}", x);
  // Zeros may go only behind a decimal point. 9.96 is formatted as "10.0"; the loop stops at the
  // point, which is then dropped too, leaving "10".
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

void WriteJson(model::JsonWriter& w, const QualityProfile& p) {
  w.BeginObject();
  w.Key("id");
  w.String(p.id);
  w.Key("name");
  w.String(p.name);
  // A threshold added to QualityProfile needs a row here, or it will be missing from the JSON.
  const std::pair<const char*, double> numbers[] = {
      {"fairRtt", p.fairRtt},       {"poorRtt", p.poorRtt},   {"fairJitter", p.fairJitter},
      {"poorJitter", p.poorJitter}, {"fairLoss", p.fairLoss}, {"poorLoss", p.poorLoss}};
  for (const auto& [key, value] : numbers) {
    w.Key(key);
    w.Real(value);
  }
  w.EndObject();
}

}  // namespace tarnd::core

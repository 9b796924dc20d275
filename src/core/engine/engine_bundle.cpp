// Alerts and summaries as whole lists, the unmasked settings, and saving a
// summary: what copying an engine's data into another needs.
#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "base/ids.h"
#include "base/quote.h"
#include "base/text.h"
#include "core/engine/engine.h"
#include "core/engine/errors.h"

namespace tarnd::core {
namespace {

}  // namespace

model::Settings Engine::SettingsUnmasked() {
  std::lock_guard lock(mu_);
  return st_.Settings;
}

// Returns the stored alerts as they are, secrets included, so the result is for copying into
// another engine and not for display.
std::vector<model::Alert> Engine::AlertsUnmasked() {
  std::lock_guard lock(mu_);
  return st_.Alerts;
}

std::vector<model::Summary> Engine::Summaries() {
  std::lock_guard lock(mu_);
  std::vector<model::Summary> out = st_.Summaries;
  // Members of an "All" summary are filled in on the copy from the current targets, so the stored
  // entry never needs updating when targets come or go.
  for (model::Summary& s : out) {
    if (!s.All) continue;
    std::vector<model::SummaryMember> members;
    for (const targetRT* rt : sortedTargets()) members.push_back({rt->t.ID, 0});
    s.Members = std::move(members);
  }
  return out;
}

Expected<model::Summary> Engine::SaveSummary(model::Summary s) {
  s.Name = std::string(Trim(s.Name));
  if (s.Name.empty()) return Fail(CodedError(kErrBadParams, "a summary needs a name"));
  saveOnReturn save{*this};  // after the lock is released
  std::lock_guard lock(mu_);
  // For this summary only the name is taken over, and members sent by the caller are ignored. If
  // it is not stored, the code goes on and ends in "not found" below.
  if (s.ID == model::kAllSummaryID) {
    for (model::Summary& stored : st_.Summaries) {
      if (stored.ID != s.ID) continue;
      stored.Name = s.Name;
      markDirty();
      return stored;
    }
  }
  std::vector<model::SummaryMember> kept;
  std::set<std::pair<std::string, int64_t>> seen;
  // Drops unknown targets, TTLs outside 0 to 255 and repeated pairs, keeping the first of each in
  // order. (A, 0), (A, 0), (A, 300) becomes just (A, 0), without an error.
  for (const model::SummaryMember& m : s.Members.value_or(std::vector<model::SummaryMember>{})) {
    if (!targets_.count(m.Target) || m.TTL < 0 || m.TTL > 255) continue;
    if (!seen.insert({m.Target, m.TTL}).second) continue;
    kept.push_back(m);
  }
  s.Members = std::move(kept);
  s.All = false;
  if (s.ID.empty()) {
    s.ID = NewID('s');
    st_.Summaries.push_back(s);
  } else {
    auto it = std::find_if(st_.Summaries.begin(), st_.Summaries.end(),
                           [&](const model::Summary& x) { return x.ID == s.ID; });
    // Unlike SaveAlert, an ID that is given but unknown is refused.
    if (it == st_.Summaries.end()) return Fail(Errorf(kErrNotFound, "no summary {}", s.ID));
    *it = s;
  }
  markDirty();
  return s;
}

}  // namespace tarnd::core

// Summaries inside the engine: deleting one, adding and removing members
// (the "summary" action), and the rows of a summary, whose statistics are
// computed outside the engine lock from what is copied under it.
// Listing and saving live with the other whole-list operations
// (engine_bundle.cpp).
#include <algorithm>
#include <tuple>

#include "core/engine/engine.h"
#include "core/engine/errors.h"
#include "core/history/history_query.h"
#include "core/summaries/summary_rows.h"

namespace tarnd::core {

std::map<std::string, std::string> Engine::aliasesLocked(const std::string& target) const {
  std::map<std::string, std::string> out;
  if (auto it = st_.Aliases.find(""); it != st_.Aliases.end()) out = it->second;
  if (auto it = st_.Aliases.find(target); it != st_.Aliases.end()) {
    for (const auto& [ip, alias] : it->second) out[ip] = alias;
  }
  return out;
}

Expected<void> Engine::DeleteSummary(const std::string& id) {
  if (id == model::kAllSummaryID) {
    return Fail(CodedError(kErrForbidden, "the All Targets summary cannot be deleted"));
  }
  saveOnReturn save{*this};  // after the lock is released
  std::lock_guard lock(mu_);
  auto it = std::find_if(st_.Summaries.begin(), st_.Summaries.end(),
                         [&](const model::Summary& s) { return s.ID == id; });
  if (it == st_.Summaries.end()) return Fail(Errorf(kErrNotFound, "no summary {}", id));
  st_.Summaries.erase(it);
  markDirty();
  return {};
}

Expected<void> Engine::SummaryMember(const std::string& id, const std::string& target, int64_t ttl,
                                     bool add) {
  saveOnReturn save{*this};  // after the lock is released
  std::lock_guard lock(mu_);
  auto it = std::find_if(st_.Summaries.begin(), st_.Summaries.end(),
                         [&](const model::Summary& s) { return s.ID == id; });
  if (it == st_.Summaries.end()) return Fail(Errorf(kErrNotFound, "no summary {}", id));
  if (it->All) {
    return Fail(CodedError(kErrForbidden, "the All Targets summary always lists every target"));
  }
  if (!it->Members) it->Members.emplace();
  std::vector<model::SummaryMember>& members = *it->Members;
  const model::SummaryMember m{target, ttl};
  auto found = std::find(members.begin(), members.end(), m);
  if (add && found == members.end()) {
    members.push_back(m);
    markDirty();
  } else if (!add && found != members.end()) {
    members.erase(found);
    markDirty();
  }
  return {};
}

Expected<std::vector<model::SummaryRow>> Engine::SummaryGet(const std::string& id,
                                                            const Focus& focus) {
  std::vector<model::Summary> all = Summaries();
  auto s = std::find_if(all.begin(), all.end(), [&](const model::Summary& x) { return x.ID == id; });
  if (s == all.end()) return Fail(Errorf(kErrNotFound, "no summary {}", id));
  const std::vector<model::SummaryMember> members =
      s->Members.value_or(std::vector<model::SummaryMember>{});

  // Under the lock only copies: the window's rounds still packed,
  // the last 10 minutes for the state, the facts of the state word.
  std::vector<summaryInput> inputs;
  inputs.reserve(members.size());
  {
    std::lock_guard lock(mu_);
    const WallTime now = clock_->Now();
    const int64_t nowMs = UnixMillis(now);
    for (const model::SummaryMember& m : members) {
      auto found = targets_.find(m.Target);
      if (found == targets_.end()) continue;  // the target is gone
      const targetRT& rt = *found->second;
      summaryInput in;
      in.member = m;
      in.label = rt.t.Label.empty() ? rt.t.Address : rt.t.Label;
      if (rt.dst.valid()) in.dst = rt.dst.ToString();
      in.facts = stateFactsOf(rt);
      const int64_t created = IsZero(rt.t.Created) ? 0 : UnixMillis(rt.t.Created);
      std::tie(in.from, in.to) = focusWindow(focus, nowMs, created);
      // Only the parts of a snapshot that rows read: the window's ring
      // rounds, the store behind them, routes and aliases.
      tsnap& snap = in.snap;
      snap.t = rt.t;
      snap.dst = rt.dst;
      std::shared_ptr<routeTable> table = rt.sched.track.routes;
      snap.routes = [table](int32_t rid) -> const route* { return table->get(rid).get(); };
      snap.store = rt.store;
      snap.ring = rt.recent.window(in.from, in.to);
      snap.ringFrom = rt.recent.oldestTime().value_or(0);
      snap.aliases = aliasesLocked(rt.t.ID);
      snap.nowMs = nowMs;
      if (m.TTL == 0 || in.facts.paused) in.recentDest = destBriefLocked(rt, now);
      inputs.push_back(std::move(in));
    }
  }
  std::vector<model::SummaryRow> rows;
  rows.reserve(inputs.size());
  for (const summaryInput& in : inputs) {
    rows.push_back(summaryRow(in));
    std::vector<model::Hop> hop{std::move(rows.back().Hop)};
    decorate(in.snap, hop);
    rows.back().Hop = std::move(hop.front());
  }
  return rows;
}

}  // namespace tarnd::core

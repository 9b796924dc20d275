// The diagnosis of a group of targets: each member diagnosed over the same
// window as "diagnose" does it (a snapshot under the lock, the analysis
// without it), the routes it followed in the window decorated from the name
// cache, then the group verdict over them all.
#include <algorithm>
#include <map>
#include <memory>
#include <thread>

#include "base/parallel.h"
#include "core/diagnosis/diagnose.h"
#include "core/engine/engine.h"
#include "core/engine/errors.h"
#include "core/groupdiag/group_diagnose.h"
#include "core/names/name_cache.h"

namespace tarnd::core {
namespace {

int64_t MsOrZero(WallTime t) { return IsZero(t) ? 0 : UnixMillis(t); }

// The routes a window followed, most used first, with the rounds that
// followed each. Rollup buckets count once each.
std::vector<std::pair<int32_t, int64_t>> RouteUse(const exportData& data) {
  std::map<int32_t, int64_t> use;
  for (const csample& s : data.rounds) {
    if (s.route != 0) ++use[s.route];
  }
  for (const rollupPart& part : data.parts) {
    part.read([&](const aggRecord& rec) {
      if (rec.route != 0) ++use[rec.route];
      return true;
    });
  }
  std::vector<std::pair<int32_t, int64_t>> out(use.begin(), use.end());
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

}  // namespace

Expected<model::GroupDiagnosis> Engine::DiagnoseGroup(const GroupDiagnoseParams& p) {
  if (!p.Summary.empty() && !p.Targets.empty()) {
    return Fail(Errorf(kErrBadParams, "give either a summary or a list of targets"));
  }
  std::vector<std::string> ids = p.Targets;
  std::vector<model::TargetState> all = Targets();
  if (!p.Summary.empty()) {
    std::vector<model::Summary> sums = Summaries();
    auto s = std::find_if(sums.begin(), sums.end(), [&](const model::Summary& x) { return x.ID == p.Summary; });
    if (s == sums.end()) return Fail(Errorf(kErrNotFound, "no summary {}", p.Summary));
    if (s->All) {
      for (const model::TargetState& t : all) ids.push_back(t.ID);
    } else {
      for (const model::SummaryMember& m : s->Members.value_or(std::vector<model::SummaryMember>{})) {
        if (std::find(ids.begin(), ids.end(), m.Target) == ids.end()) ids.push_back(m.Target);
      }
    }
  }
  if (ids.empty()) return Fail(Errorf(kErrBadParams, "no targets to diagnose"));
  std::map<std::string, const model::TargetState*> byId;
  for (const model::TargetState& t : all) byId[t.ID] = &t;
  for (const std::string& id : ids) {
    if (!byId.contains(id)) return Fail(Errorf(kErrNotFound, "no target {}", id));
  }

  // One window for every member, so that their incidents line up.
  const int64_t nowMs = UnixMillis(clock_->Now());
  int64_t from = MsOrZero(p.From), to = MsOrZero(p.To);
  if (from == 0 && p.Minutes > 0) {
    const double span = std::min(p.Minutes, 366.0 * 24 * 60) * 60'000;
    from = std::max<int64_t>(1, (to == 0 ? nowMs : to) - static_cast<int64_t>(span));
  }
  Expected<std::pair<int64_t, int64_t>> w = exportWindow(from, to, nowMs);
  if (!w) return Fail(w.error());

  groupInput in;
  in.from = FromUnixMillis(w->first);
  in.to = FromUnixMillis(w->second);
  in.members.resize(ids.size());
  std::vector<std::optional<Error>> errors(ids.size());
  std::vector<int64_t> res(ids.size(), 0);

  auto one = [&](size_t i) {
    Expected<core::exportData> data = exportData(ids[i], w->first, w->second, true);
    if (!data) {
      errors[i] = data.error();
      return;
    }
    groupMember& mb = in.members[i];
    const model::TargetState& t = *byId[ids[i]];
    mb.id = t.ID;
    auto named = p.Labels.find(t.ID);
    mb.label = named != p.Labels.end() ? named->second : t.Label.empty() ? t.Address : t.Label;
    Expected<model::Diagnosis> dg = diagnose(diagnosisInput(*data, p.Profile));
    if (!dg) {
      errors[i] = dg.error();
      return;
    }
    data->noteTruncated(*dg);
    mb.diag = std::move(*dg);
    for (const rollupPart& part : data->parts) res[i] = std::max(res[i], part.res());
    const tsnap& snap = *data->snap;
    for (auto [id, rounds] : RouteUse(*data)) {
      const route* r = snap.routes ? snap.routes(id) : nullptr;
      if (r == nullptr) continue;
      groupRoute gr{.rounds = rounds};
      for (size_t k = 0; k < r->ips.size(); ++k) {
        const int ttl = static_cast<int>(k) + 1;
        const IpAddr& ip = r->ips[k];
        // The destination itself is never a router two targets share.
        if (!ip.valid() || (r->dstTTL > 0 && ttl >= r->dstTTL) || ip == r->dst) continue;
        HopInfo h = names_->get(ip);
        gr.hops.push_back({.ttl = ttl, .ip = ip, .name = h.name, .asn = h.asn, .asName = h.asName});
      }
      mb.routes.push_back(std::move(gr));
    }
  };

  // The members are independent analyses over read-only snapshots: run a
  // few at a time so that a large group answers in the time of a few.
  ForEachParallel(ids.size(), std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8), one);
  for (const std::optional<Error>& e : errors) {
    if (e) return Fail(*e);
  }
  for (int64_t r : res) in.slackMs = std::max(in.slackMs, r * 1000);
  return diagnoseGroup(in);
}

}  // namespace tarnd::core

// Gathering a report: the diagnosis of the window, the hop tables of the
// whole window, the worst incident and a clean period, and the timelines.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/history/history_query.h"
#include "core/report/report.h"

namespace tarnd::core {
namespace {

// Used both for the timeline() query and for pointStep, which must agree or the drawn slots would
// not match the points. A 24 h window gives 86,400,000 / 240 = 360,000 ms, so 6 minutes a point.
constexpr int kTimelinePoints = 240;

// The hop table of [from, to): from the first rollup part that ends after
// `from` when there is one, else from the raw rounds.
std::vector<model::Hop> windowTrace(const core::exportData& d, int64_t from, int64_t to) {
  for (const rollupPart& p : d.parts) {
    // Part ends are in seconds, window bounds in ms. A window that starts inside a part is served
    // wholly by rollupTrace at that part's level, even if it runs on past the part's end.
    if (from < p.to() * 1000) return rollupTrace(*d.snap, p.level(), from, to);
  }
  // Both searches need the rounds sorted by time. A round at exactly `from` counts and one at
  // exactly `to` does not; starting the second search at `first` keeps the span from ever running
  // backwards.
  auto first = std::lower_bound(d.rounds.begin(), d.rounds.end(), from,
                                [](const csample& c, int64_t t) { return c.t < t; });
  auto last = std::lower_bound(first, d.rounds.end(), to,
                               [](const csample& c, int64_t t) { return c.t < t; });
  return computeTrace(std::span<const csample>(first, last), d.snap->routes,
                      {.finalOnly = d.snap->t.FinalHopOnly});
}

// The time one timeline point stands for: the probe interval, or the
// resolution of the rollup level that serves the points when coarser.
int64_t pointStep(const core::exportData& d, int n) {
  int64_t interval = d.snap->t.IntervalMs > 0 ? d.snap->t.IntervalMs : model::kDefaultIntervalMs;
  int level = levelFor(*d.snap, d.from, (d.to - d.from) / n);
  // A negative level means no rollup serves the points, so one point is one probe interval.
  // Otherwise the resolution, kept in seconds, is converted: 60 s against a 1000 ms interval gives
  // 60,000 ms.
  if (level < 0) return interval;
  return std::max(interval, kAggResolution[level] * 1000);
}

// Copies the assessments of the whole-window diagnosis by TTL, so the incident and clean tables
// show the same tags as the main one. Hops without an entry keep their tag.
void tag(std::vector<model::Hop>& hops, const model::Diagnosis& dg) {
  if (!dg.HopTags) return;
  for (model::Hop& h : hops) {
    if (auto it = dg.HopTags->find(h.TTL); it != dg.HopTags->end()) h.Tag = it->second;
  }
}

}  // namespace

Expected<reportData> makeReportData(reportInput in) {
  const core::exportData& d = *in.d;
  const tsnap& snap = *d.snap;
  const bool redact = in.redact;
  auto decorate = [&](std::vector<model::Hop>& hops) {
    if (in.decorate) in.decorate(hops);
  };
  reportData r;
  r.d = &d;
  if (redact) {
    // The diagnosis then speaks of the address, which the redactor handles.
    in.diag.target.Label.clear();
    in.diag.target.Address = snap.dst.valid() ? snap.dst.ToString() : "target";
  }
  Expected<model::Diagnosis> dg = diagnose(in.diag);
  if (!dg) return Fail(dg.error());
  // Has to run while `dg` still holds the diagnosis; the next line moves it away.
  d.noteTruncated(*dg);
  r.dg = std::move(*dg);
  r.network = in.diag.network;
  r.red = redactor(redact, snap.dst);
  r.tt = NewTimeText(FromUnixMillis(d.from), FromUnixMillis(d.to));
  r.name = r.red.targetName(snap.dst, snap.t);

  r.full = d.parts.empty() ? computeTrace(d.rounds, snap.routes, {.finalOnly = snap.t.FinalHopOnly})
                           : windowTrace(d, d.from, d.to);
  decorate(r.full);
  tag(r.full, r.dg);
  // Copied only after decorating and tagging, so these rows carry names and tags too. directPings
  // dereferences Direct unchecked and relies on this filter.
  for (const model::Hop& h : r.full) {
    if (h.Direct && h.Direct->Count > 0) r.direct.push_back(h);
  }

  const std::vector<model::Incident> incidents = r.dg.Incidents.value_or(std::vector<model::Incident>{});
  r.worstInc = worstIncident(incidents);
  // Stays 0 without an incident, which cleanWindow reads as its default length. After a 12 minute
  // incident it asks for 720,000 ms, so both tables cover similar spans.
  int64_t worstLen = 0;
  if (r.worstInc) {
    worstLen = UnixMillis(r.worstInc->End) - UnixMillis(r.worstInc->Start);
    r.worst = windowTrace(d, UnixMillis(r.worstInc->Start), UnixMillis(r.worstInc->End));
    decorate(r.worst);
    tag(r.worst, r.dg);
  }
  if (auto clean = cleanWindow(incidents, d.from, d.to, worstLen)) {
    std::vector<model::Hop> base = windowTrace(d, clean->first, clean->second);
    // A stretch free of incidents may also be free of rounds. `base` then stays empty and the
    // writers leave its section out.
    if (std::any_of(base.begin(), base.end(), [](const model::Hop& h) { return h.Count >= 1; })) {
      r.base = std::move(base);
      r.baseFrom = clean->first;
      r.baseTo = clean->second;
      decorate(r.base);
      tag(r.base, r.dg);
    }
  }

  r.step = pointStep(d, kTimelinePoints);
  std::vector<std::pair<int, std::string>> series;
  const int suspect = r.dg.Suspect ? static_cast<int>(r.dg.Suspect->ToTTL) : 0;
  int dstTTL = 0;
  for (const model::Hop& h : r.full) {
    if (h.Dst) dstTTL = static_cast<int>(h.TTL);
  }
  if (!snap.t.FinalHopOnly) {
    std::vector<int> ttls{1};
    // Hop 1 and the destination have their own lines already. With the destination at 9, suspect 4
    // gives hops 1, 4 and the destination; suspect 9 gives only hop 1 and the destination.
    if (suspect > 1 && suspect != dstTTL) ttls.push_back(suspect);
    for (int ttl : ttls) {
      std::string title = fmt::format("Hop {}", ttl);
      for (const model::Hop& h : r.full) {
        if (!h.Dst && h.TTL == ttl && !h.IP.empty()) title += " (" + r.red.ip(std::string_view(h.IP)) + ")";
      }
      if (ttl == suspect && ttl > 1) title += " — suspect";
      series.emplace_back(ttl, std::move(title));
    }
  }
  series.emplace_back(0, "Destination (" + r.red.ip(snap.dst) + ")");
  const TimelineWindow window{.from = d.from, .to = d.to, .points = kTimelinePoints};
  for (auto& [ttl, title] : series) {
    r.timelines.push_back({.title = std::move(title), .ttl = ttl, .points = timeline(snap, ttl, window)});
  }

  r.notes = std::move(in.notes);
  r.version = std::move(in.version);
  r.mode = std::move(in.mode);
  r.generated = in.generated;

  return r;
}

}  // namespace tarnd::core

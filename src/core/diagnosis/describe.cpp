// When the incidents happened, in words, and the route changes that began
// them.
#include <chrono>

#include "core/diagnosis/dctx.h"
#include "core/text/number_text.h"
#include "core/text/wall_text.h"

namespace tarnd::core {
namespace {

// An incident's length in ms, from the Unix times of its two ends.
int64_t DurationMs(const model::Incident& i) { return UnixMillis(i.End) - UnixMillis(i.Start); }

}  // namespace

// The metric picks the scale: P95 for "latency", PL for anything else. A later incident must be
// strictly worse to win, so a tie keeps the earlier one. If no value is above 0, `best` stays null
// and the first incident is returned; with no incidents the result is a default one.
model::Incident dctx::worstIncident() const {
  if (incs.empty()) return {};
  const model::Incident* best = nullptr;
  double top = 0;
  for (const model::Incident& i : incs) {
    double v = metric == "latency" ? i.P95 : i.PL;
    if (v > top) top = v, best = &i;
  }
  return best != nullptr ? *best : incs.front();
}

std::string dctx::describeIncidents() const {
  if (incs.empty()) return "during this window";
  // Even loss is told as one span from the first start to the last end, gaps between incidents
  // included.
  if (persistent) {
    return "throughout the window " +
           spanText(UnixMillis(incs.front().Start), UnixMillis(incs.back().End), "", "");
  }
  if (incs.size() == 1) return incidentsSpan(incs.front(), incs.front());
  // Adds up the incidents only, not the pauses: 10:00–10:05 and 10:20–10:30 total 15 minutes,
  // though the span named after it covers 30.
  int64_t total = 0;
  for (const model::Incident& i : incs) total += DurationMs(i);
  return fmt::format("in {} periods totalling {} between {}", incs.size(),
                     humanDuration(std::chrono::milliseconds(total)),
                     incidentsBetween(incs.front(), incs.back()));
}

std::string dctx::incidentsBetween(const model::Incident& first,
                                   const model::Incident& last) const {
  return clockPair(UnixMillis(first.Start), UnixMillis(last.End),
                   first.Resolution > 0 ? "about " : "", " and ",
                   last.Resolution > 0 ? "about " : "");
}

// Sets `Route` on the entries of the list passed in, not on `incs`, so the caller has to hand over
// the list it will publish.
void dctx::markRouteChanges(std::vector<model::Incident>& list) {
  if (in.changes.empty()) return;
  struct hit {
    int64_t at;
    std::string diffs;
  };
  std::vector<hit> hits;
  int n = 0;
  const int64_t from = in.from, to = in.to;  // zero: open
  for (model::Incident& inc : list) {
    if (inc.Kind == model::kIncidentOutage) continue;
    // Counts the non-outage incidents, the "of the {}" figure in the summary sentence below.
    ++n;
    int64_t start = UnixMillis(inc.Start);
    // The tolerance is the width of the bucket holding the start, since a start is only known to
    // its bucket. With a 60 s bucket and a start at 12:00:00, changes from 11:59:00 to 12:01:00
    // match, both ends included. A start outside the buckets uses the general width, and a zero
    // width becomes 30 s.
    int64_t b = bucketOf(start);
    int64_t d = b >= 0 ? destB[static_cast<size_t>(b)].end - destB[static_cast<size_t>(b)].start
                       : width;
    if (d == 0) d = 30'000;
    for (const model::RouteChange& ch : in.changes) {
      int64_t t = UnixMillis(ch.T);
      if ((in.from != 0 && t < from) || (in.to != 0 && t > to)) continue;
      if (t < start - d || t > start + d) continue;
      inc.Route = true;
      const route* a = in.routes ? in.routes(static_cast<int32_t>(ch.From)) : nullptr;
      const route* z = in.routes ? in.routes(static_cast<int32_t>(ch.To)) : nullptr;
      // TTLs count from 1 and `ips` from 0, hence the range check and the −1. An unknown route, a
      // TTL beyond its end or an invalid address gives empty text.
      auto at = [](const route* r, int64_t ttl) {
        if (r == nullptr || ttl < 1 || static_cast<size_t>(ttl) > r->ips.size()) return std::string();
        const IpAddr& ip = r->ips[static_cast<size_t>(ttl) - 1];
        return ip.valid() ? ip.ToString() : std::string();
      };
      std::string diffs;
      for (int64_t ttl : ch.Changed.value_or(std::vector<int64_t>{})) {
        if (!diffs.empty()) diffs += ", ";
        diffs += fmt::format("hop {} {} → {}", ttl, at(a, ttl), at(z, ttl));
      }
      hits.push_back({t, std::move(diffs)});
      // The first matching change settles the incident, so it adds at most one hit and `hits`
      // can't outgrow `n`.
      break;
    }
  }
  TimeText minutes = tt;
  minutes.clock = ClockLayout::kMinutes;
  // Three or more hits share one sentence, which shows the hops of the first hit only and up to
  // four times: 6 hits give four times " and 2 more".
  if (hits.size() > 2) {
    std::string times;
    for (size_t i = 0; i < hits.size() && i < 4; ++i) {
      if (!times.empty()) times += ", ";
      times += minutes.At(FromUnixMillis(hits[i].at));
    }
    if (hits.size() > 4) times += fmt::format(" and {} more", hits.size() - 4);
    ev("{} of the {} incidents began as the route changed ({}), at {}.", hits.size(), n,
       hits.front().diffs, times);
    return;
  }
  for (const hit& h : hits) {
    ev("The route changed at {} ({}) as an incident began.", tt.At(FromUnixMillis(h.at)), h.diffs);
  }
}

}  // namespace tarnd::core

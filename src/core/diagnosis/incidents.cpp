// Incident buckets: the destination's buckets that lost noticeably more or
// answered noticeably slower than its normal level, and loss spread evenly
// over the whole window.
#include <algorithm>
#include <cmath>

#include "core/diagnosis/dctx.h"
#include "core/stats/stat_funcs.h"
#include "core/text/number_text.h"

namespace tarnd::core {

// Raw rounds are binned one by one, while rollup buckets, those below rawBase, already hold totals
// in destB and only have their outage share (outN, outL) taken off. Both vectors have nb entries,
// so they can be indexed like destB.
std::pair<std::vector<int64_t>, std::vector<int64_t>> dctx::lossPerBucket() const {
  std::vector<int64_t> n(static_cast<size_t>(nb), 0), lost(static_cast<size_t>(nb), 0);
  for (size_t i = 0; i < dest.size(); ++i) {
    // outRound is indexed by round, not by position in the series, hence the detour over ri. While
    // it is empty, no round is left out.
    if (!outRound.empty() && outRound[dest.ri[i]]) continue;
    int64_t b = bucketOf(dest.t(i));
    if (b < 0) continue;
    ++n[static_cast<size_t>(b)];
    if (std::isnan(dest.v[i])) ++lost[static_cast<size_t>(b)];
  }
  for (int64_t i = 0; i < rawBase && i < nb; ++i) {
    const bstat& b = destB[static_cast<size_t>(i)];
    const rbucket& r = rd->buckets[static_cast<size_t>(i)];
    n[static_cast<size_t>(i)] += b.n - r.outN;
    lost[static_cast<size_t>(i)] += b.lost - r.outL;
  }
  return {std::move(n), std::move(lost)};
}

void dctx::findIncidents() {
  // Only the latency rule needs a baseline: loss is flagged and judged
  // even when hardly any round came back.
  std::vector<double> p50s;
  for (const bstat& b : destB) {
    if (b.ans > 2) p50s.push_back(b.p50);
  }
  bool latency = !p50s.empty();
  if (latency) {
    baseline = bucketBaseline(destB);
    double m = median(p50s);
    // The spread is measured on the faster half of the buckets only, so a long slow period cannot
    // raise the threshold that should catch it. With a baseline of 20 ms and a spread of 4 the
    // floor of 30 wins and the threshold is 50 ms; a spread of 15 gives 65 ms.
    std::vector<double> lower;
    for (double v : p50s) {
      if (v <= m) lower.push_back(v);
    }
    threshold = baseline + std::max(30.0, 3 * mad(lower));
  }
  auto [probes, lost] = lossPerBucket();
  size_t count = static_cast<size_t>(nb);
  std::vector<uint8_t> flag(count, 0);
  for (size_t j = 0; j < count; ++j) {
    const bstat& b = destB[j];
    if (b.n <= 0) continue;
    int64_t S = 0, N = 0;
    // Loss is pooled with both neighbours so that thin loss still adds up: one lost probe in each
    // of three buckets of 30 gives S = 3 and N = 90, about 3.3 %, and flags. The bucket must have
    // lost something itself, or a burst would also flag its clean neighbours.
    for (size_t x = j == 0 ? 0 : j - 1; x <= j + 1 && x < count; ++x) {
      S += lost[x];
      N += probes[x];
    }
    if (lost[j] > 0 && S >= 3 && N > 0 && static_cast<double>(S) * 100 >= 2 * static_cast<double>(N)) {
      flag[j] = 1;
    }
    if (!latency || b.ans <= 0) continue;
    int64_t slow = 0;
    if (static_cast<int64_t>(j) < rawBase) {
      slow = rd->slowAtLeast(j, threshold);
    } else {
      for (float v : bucketValues(dest, b)) slow += v > threshold ? 1 : 0;
    }
    // Up to 40 answers two slow ones are enough; with 100 answers it takes five.
    if (slow >= 2 && static_cast<double>(slow) >= 0.05 * static_cast<double>(b.ans)) flag[j] = 1;
  }
  // Closes gaps of one bucket, so a brief pause does not split an incident. Two unflagged buckets
  // in a row stay open, because the right neighbour must already be flagged.
  for (size_t j = 1; j + 1 < count; ++j) {
    if (!flag[j] && flag[j - 1] && flag[j + 1]) flag[j] = 1;
  }
  inc = flag;

  int64_t rounds = 0, lostAll = 0, inFlagged = 0;
  for (size_t j = 0; j < count; ++j) {
    rounds += probes[j];
    lostAll += lost[j];
    if (inc[j]) inFlagged += lost[j];
  }
  if (rounds == 0) return;
  auto [lo, hi] = Wilson(static_cast<double>(lostAll), static_cast<double>(rounds), 1.96);
  // The lower bound counts, not the measured rate: 2 lost of 100 is 2 %, but its bound is near
  // 0.55 %, so the flags stay as they are.
  if (lo < 0.01) return;
  // Clean buckets are the ones that happened to lose nothing, so a few of
  // them turn up in any window of random loss, and two buckets of a short
  // window tell nothing about bursts: unless the clean buckets are cleaner
  // beyond doubt, there is no clean period to compare with.
  int64_t cleanN = 0, cleanLost = 0;
  for (size_t j = 0; j < count; ++j) {
    if (inc[j]) continue;
    cleanN += probes[j];
    cleanLost += lost[j];
  }
  // Negative z means the unflagged buckets lose less. With every bucket flagged there is no clean
  // side, z is 0 and the loss counts as spread evenly.
  bool clearlyCleaner = twoProportionZ(cleanLost, cleanN, inFlagged, rounds - cleanN) <=
                        -kClearlyLowerZ;
  if (2 * inFlagged >= lostAll && !steadyLoss(destB) && clearlyCleaner) return;
  for (size_t j = 0; j < count; ++j) {
    if (destB[j].n > 0) inc[j] = 1;
  }
  persistent = true;
  ev("The destination lost {} of {} rounds over the whole window (95% interval {}\u2013{}), "
     "spread evenly rather than in bursts.",
     fmtPct(static_cast<double>(lostAll) / static_cast<double>(rounds) * 100), rounds,
     fmtPct(lo * 100), fmtPct(hi * 100));
}

}  // namespace tarnd::core

namespace tarnd::core {

std::vector<model::Incident> dctx::incidentList() const {
  std::vector<model::Incident> out;
  int64_t interval = in.target.IntervalMs;
  // The last bucket may reach past the data, so an incident ends at most one interval after the
  // last round, or at the end of the rollups if that is later.
  int64_t dataEnd = dest.size() > 0 ? dest.t(dest.size() - 1) + interval : 0;
  if (rd) dataEnd = std::max(dataEnd, rd->end);
  // Runs come in ascending time, so this index only moves forward.
  size_t next = 0;  // first destination entry not yet passed
  size_t count = static_cast<size_t>(nb);
  for (size_t j = 0; j < count;) {
    if (!inc[j]) {
      ++j;
      continue;
    }
    size_t l = j;
    while (l < count && inc[l]) ++l;
    int64_t start = destB[j].start, end = destB[l - 1].end;
    int64_t rounds = 0, lost = 0, res = 0, jn = 0;
    double jsum = 0;
    std::vector<float> vals;
    std::vector<rdist> recs;
    while (next < dest.size() && dest.t(next) < start) ++next;
    for (size_t i = next; i < dest.size() && dest.t(i) < end; ++i) {
      if (!outRound.empty() && outRound[dest.ri[i]]) continue;
      ++rounds;
      if (std::isnan(dest.v[i])) {
        ++lost;
      } else {
        vals.push_back(dest.v[i]);
      }
    }
    // A run can cross from rollup into raw buckets; its counts, answer times and jitter are then
    // summed from both sides.
    for (size_t b = j; b < l && static_cast<int64_t>(b) < rawBase; ++b) {
      const rbucket& r = rd->buckets[b];
      rounds += destB[b].n - r.outN;
      lost += destB[b].lost - r.outL;
      for (uint32_t x = r.lo; x < r.hi; ++x) {
        jn += rd->dest[x].jn;
        jsum += rd->dest[x].jsum;
        if (rd->dest[x].ans > 0) recs.push_back(rd->dest[x].dist());
      }
      res = std::max(res, destB[b].res);
    }
    // A run with nothing left outside outages yields no incident.
    if (rounds > 0) {
      model::Incident o;
      o.Start = FromUnixMillis(start);
      o.End = FromUnixMillis(dataEnd > 0 ? std::min(end, dataEnd) : end);
      o.Count = rounds;
      o.PL = model::RoundHalfAway(static_cast<double>(lost) / static_cast<double>(rounds) * 100, 2);
      o.Resolution = res;
      if (!vals.empty() || !recs.empty()) {
        o.P50 = model::RoundHalfAway(quantileOf(vals, recs, 0.5), 2);
        o.P95 = model::RoundHalfAway(quantileOf(vals, recs, 0.95), 2);
      }
      auto [pairs, sum] = jitterSum(vals);
      // Jitter is weighted by pairs: 10 raw pairs summing to 20 ms and 30 rollup pairs summing to
      // 30 ms give 1.25 ms.
      if (pairs + jn > 0) {
        o.Jitter = model::RoundHalfAway((sum + jsum) / static_cast<double>(pairs + jn), 2);
      }
      // Loss takes precedence over latency, and the rounded figure decides: 1.996 % becomes 2 and
      // counts as loss.
      o.Kind = o.PL >= 2 ? model::kIncidentLoss : model::kIncidentLatency;
      out.push_back(o);
    }
    j = l;
  }
  return out;
}

// Needs the flags in inc, so findIncidents must have run. If no address was counted in flagged
// buckets, the result is that of hopIP.
std::string dctx::incidentIP(int ttl) const {
  const dseries* s = hopOrNull(ttl);
  std::map<IpAddr, int64_t> seen;
  if (s != nullptr) {
    for (size_t i = 0; i < s->size(); ++i) {
      if (s->ai[i] == 0) continue;
      int64_t b = bucketOf(s->t(i));
      if (b >= 0 && inc[static_cast<size_t>(b)]) ++seen[s->ip(i)];
    }
  }
  auto hb = hopB.find(ttl);
  for (int64_t b = 0; b < rawBase && rd; ++b) {
    if (!inc[static_cast<size_t>(b)] || hb == hopB.end()) continue;
    // A rollup bucket names a single route, so all its answers are credited to that route's
    // address at this TTL.
    const route* rt = in.routes ? in.routes(rd->buckets[static_cast<size_t>(b)].route) : nullptr;
    if (rt == nullptr || ttl < 1 || static_cast<size_t>(ttl) > rt->ips.size()) continue;
    const IpAddr& a = rt->ips[static_cast<size_t>(ttl) - 1];
    if (a.valid()) seen[a] += hb->second[static_cast<size_t>(b)].ans;
  }
  const IpAddr* best = nullptr;
  int64_t most = 0;
  for (const auto& [ip, n] : seen) {  // ascending: ties keep the smaller address
    if (n > most) most = n, best = &ip;
  }
  return best != nullptr ? best->ToString() : hopIP(ttl);
}

}  // namespace tarnd::core

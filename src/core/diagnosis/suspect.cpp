// The search for the hop where the problem starts: the first hop whose
// excess carries on to every later hop and the destination, or, for loss
// spread evenly over the window, the hop where the loss level rises.
#include <algorithm>
#include <cmath>

#include "core/diagnosis/dctx.h"

namespace tarnd::core {
namespace {

// One row of the comparison: lost out of n probes at a TTL, with pl the loss in percent (0 to
// 100), not a fraction.
struct pt {
  int ttl;
  int64_t lost, n;
  double pl;
};

}  // namespace

// (probes, lost) of a series outside outages.
std::pair<int64_t, int64_t> dctx::outsideSeries(const dseries& s) const {
  // A NaN value is a lost reply. An empty outRound means no sample is skipped; otherwise ri maps
  // each sample to its round.
  int64_t n = 0, lost = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!outRound.empty() && outRound[s.ri[i]]) continue;
    ++n;
    lost += std::isnan(s.v[i]) ? 1 : 0;
  }
  // The rolled-up totals include the outages, so their share is taken off here rather than sample
  // by sample.
  if (s.roll != nullptr) {
    n += s.roll->n - s.roll->outN;
    lost += s.roll->lost - s.roll->outL;
  }
  return {n, lost};
}

persistentResult dctx::persistentSuspect() const {
  persistentResult r;
  std::vector<pt> pts;
  for (int k : ttls) {
    auto it = dg.HopTags->find(k);
    if (it != dg.HopTags->end() && it->second == model::kTagInsufficient) continue;
    auto [n, lost] = outsideSeries(hops.at(k));
    if (n < 20 || lost == n) continue;
    pts.push_back({k, lost, n, static_cast<double>(lost) / static_cast<double>(n) * 100});
  }
  auto [dn, dl] = outsideSeries(dest);
  if (dn == 0) return r;
  const pt d{D, dl, dn, static_cast<double>(dl) / static_cast<double>(dn) * 100};
  r.destLoss = d.pl;
  for (size_t i = 0; i < pts.size(); ++i) {
    double floor = d.pl;
    for (size_t j = i; j < pts.size(); ++j) floor = std::min(floor, pts[j].pl);
    r.floors[pts[i].ttl] = floor;
  }
  if (d.lost == 0) return r;

  // With a few hundred rounds each hop's figure wanders by several points,
  // so the lowest point estimate is a matter of chance. The hops that carry
  // the loss are those whose loss cannot be told apart from the level of
  // the hops after them; the run of them ends the path, and the loss starts
  // at its first hop. A hop only ends the run when it is lower beyond
  // doubt, at a strictness that chance alone reaches about once in a few
  // thousand windows; a hop that is merely probably lower makes the later
  // start the other candidate.
  int64_t runN = d.n, runLost = d.lost;
  size_t s = pts.size(), likely = pts.size();
  bool likelyFound = false;
  while (s > 0) {
    const pt& h = pts[s - 1];
    double z = twoProportionZ(h.lost, h.n, runLost, runN);
    if (z <= -kClearlyLowerZ) break;
    if (z <= -kAboveZ && !likelyFound) likely = s, likelyFound = true;
    --s;
    runN += h.n;
    runLost += h.lost;
  }
  if (s == pts.size()) return r;  // the last hop is clearly cleaner: the destination

  // Hops that all lose clearly more than the destination may be dropping
  // their own replies on top of a loss that is the destination's.
  bool allAbove = true;
  for (size_t j = s; j < pts.size() && allAbove; ++j) {
    allAbove = twoProportionZ(pts[j].lost, pts[j].n, d.lost, d.n) >= kClearlyLowerZ;
  }
  if (allAbove) {
    for (size_t j = s; j < pts.size(); ++j) r.list.push_back(pts[j].ttl);
    return r;
  }
  r.suspect = pts[s].ttl;
  if (likelyFound) {
    r.later = likely < pts.size() ? pts[likely].ttl : D;
    return r;
  }
  if (s == 0) return r;
  // The suspect's own figure may still be closer to the clean hop before
  // it than to the run: then the rise may come later, at the first hop
  // that stands clearly above the clean one.
  const pt& before = pts[s - 1];
  if (twoProportionZ(pts[s].lost, pts[s].n, before.lost, before.n) >= kAboveZ) return r;
  r.later = D;
  for (size_t j = s + 1; j < pts.size(); ++j) {
    if (twoProportionZ(pts[j].lost, pts[j].n, before.lost, before.n) >= kAboveZ) {
      r.later = pts[j].ttl;
      break;
    }
  }
  return r;
}

}  // namespace tarnd::core

namespace tarnd::core {

suspectResult dctx::suspectSearch() {
  suspectResult r;
  auto [okLoss, lossA] = excess(destB, &dest, "loss");
  auto [okLat, latA] = excess(destB, &dest, "latency");
  if (!okLoss) lossA = 0;
  metric = lossA < 1 && okLat && latA > 0 ? "latency" : "loss";
  r.A = metric == "latency" ? latA : lossA;
  auto& tags = *dg.HopTags;
  auto tagOf = [&](int k) -> std::string {
    auto it = tags.find(k);
    return it == tags.end() ? std::string() : it->second;
  };

  if (persistent && metric == "loss") {
    persistentResult p = persistentSuspect();
    r.M = p.suspect;
    r.amounts = std::move(p.floors);
    r.A = p.destLoss;
    r.list = std::move(p.list);
    r.later = p.later;
  } else {
    for (int k : ttls) {
      if (tagOf(k) == model::kTagInsufficient) continue;
      auto it = hopB.find(k);
      if (it == hopB.end()) continue;
      auto [ok, amount] = excess(it->second, &hops.at(k), metric);
      if (ok) r.amounts[k] = amount;
    }
    for (auto it = r.amounts.begin(); it != r.amounts.end(); ++it) {
      auto [k, amount] = *it;
      if (amount < 0.5 * r.A) continue;
      bool carried = true;
      for (auto later = std::next(it); later != r.amounts.end(); ++later) {
        if (later->second < 0.35 * r.A) carried = false;
      }
      if (!carried) continue;
      const std::vector<bstat>& hb = hopB.at(k);
      auto [okCorr, rho] = correlation(hb, &hops.at(k), metric);
      bool viaZ = false;
      if (okCorr && rho < 0.5) {
        if (significance(hb, &hops.at(k), metric) < 2.5) continue;
        viaZ = true;
      }
      if (!okCorr) r.noCorr = true;
      if (r.M == 0) {
        r.M = k;
        if (okCorr) corr = rho;
        if (viaZ) zUsed = k;
      }
    }
  }

  tagRateLimited(r.M < 2 ? 1 : r.M);
  if (r.M == 0) {
    if (D > 0) tags[D] = model::kTagSuspect;
    tagRateLimited(0);
  } else {
    tags[r.M] = model::kTagSuspect;
    for (int k : ttls) {
      if (k > r.M && tagOf(k) != model::kTagInsufficient) tags[k] = model::kTagAffected;
    }
    if (D > 0) tags[D] = model::kTagAffected;
  }
  for (int k : ttls) {
    if (tagOf(k).empty()) tags[k] = model::kTagOK;
  }
  evidenceHops();
  return r;
}

diagHopInfo dctx::lookup(const IpAddr& ip) const {
  diagHopInfo h;
  if (!ip.valid()) return h;
  h.ip = ip.ToString();
  if (!in.info) return h;
  diagHopInfo got = in.info(ip);
  h.asn = got.asn;
  h.name = safeText(got.name);
  h.asName = safeText(got.asName);
  return h;
}

std::string dctx::asnSuffix(int ttl) const {
  IpAddr ip = ttl == D ? in.dst : IpAddr::Parse(incidentIP(ttl)).value_or(IpAddr());
  diagHopInfo h = lookup(ip);
  if (h.asn == 0) return {};
  return h.asName.empty() ? fmt::format(", AS{}", h.asn) : fmt::format(", AS{} {}", h.asn, h.asName);
}

std::string dctx::aboutSpan(int64_t a, int64_t b) const {
  // A copy, so that the coarser clock does not leak into other texts.
  TimeText minutes = tt;
  minutes.clock = ClockLayout::kMinutes;
  return "about " + minutes.Span(FromUnixMillis(a), FromUnixMillis(b));
}

}  // namespace tarnd::core

// The search for the hop where the problem starts: the first hop whose
// excess carries on to every later hop and the destination, or, for loss
// spread evenly over the window, the hop where the loss level rises.
#include <algorithm>
#include <cmath>

#include "core/diagnosis/dctx.h"
#include "core/stats/stat_funcs.h"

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

// Gives each hop a floor, the least loss seen there or at a later row, so floors cannot fall along
// the path. The problem starts at the first hop where the floor steps up by at least half the
// destination's loss.
persistentResult dctx::persistentSuspect() const {
  persistentResult r;
  std::vector<pt> pts;
  for (int k : ttls) {
    auto it = dg.HopTags->find(k);
    if (it != dg.HopTags->end() && it->second == model::kTagInsufficient) continue;
    auto [n, lost] = outsideSeries(hops.at(k));
    // Too few probes, or no answer at all, say nothing about loss; the check also keeps n = 0 out
    // of the division.
    if (n < 20 || lost == n) continue;
    pts.push_back({k, lost, n, static_cast<double>(lost) / static_cast<double>(n) * 100});
  }
  auto [dn, dl] = outsideSeries(dest);
  if (dn == 0) return r;
  double b = static_cast<double>(dl) / static_cast<double>(dn) * 100;
  r.destLoss = b;
  size_t hopsN = pts.size();
  // The destination comes last so that it bounds every floor, while hopsN keeps it from being a
  // candidate itself.
  pts.push_back({D, dl, dn, b});
  double prevFloor = 0;
  bool done = false;
  for (size_t i = 0; i < hopsN; ++i) {
    size_t at = i;
    for (size_t j = i; j < pts.size(); ++j) {
      if (pts[j].pl < pts[at].pl) at = j;
    }
    double floor = pts[at].pl;
    r.floors[pts[i].ttl] = floor;
    if (!done && b > 0 && floor - prevFloor >= 0.5 * b) {
      // The rise must also clear chance: 100 lost of 5,000 has a lower bound near 1.65%, above a
      // previous floor of 0.
      auto [lo, hi] = Wilson(static_cast<double>(pts[at].lost), static_cast<double>(pts[at].n), 1.96);
      if (lo * 100 > prevFloor) {
        bool below = false, significant = false;
        for (size_t j = i; j < hopsN && !below; ++j) {
          if (pts[j].pl <= b) {
            below = true;
            break;
          }
          double p = static_cast<double>(dl + pts[j].lost) / static_cast<double>(dn + pts[j].n);
          // Pooled two-proportion test against the destination: 200 against 100 lost of 5,000
          // gives z of about 5.9, 105 against 100 only 0.35.
          double se = std::sqrt((1.0 / static_cast<double>(pts[j].n) + 1.0 / static_cast<double>(dn)) *
                                p * (1 - p));
          double z = se == 0 ? 0 : (pts[j].pl - b) / 100 / se;
          significant = significant || z >= 1.96;
        }
        // A single hop is named unless every hop from here on loses more than the destination and
        // at least one does so significantly; then the hops are only listed.
        if (below || !significant) {
          r.suspect = pts[i].ttl;
        } else {
          for (size_t j = i; j < hopsN; ++j) r.list.push_back(pts[j].ttl);
        }
        done = true;
      }
    }
    prevFloor = floor;
  }
  return r;
}

}  // namespace tarnd::core

namespace tarnd::core {

// Picks the metric, finds the first hop whose excess carries through, then tags the path. It sets
// metric, corr and zUsed, which verdictPath reads afterwards.
suspectResult dctx::suspectSearch() {
  suspectResult r;
  auto [okLoss, lossA] = excess(destB, &dest, "loss");
  auto [okLat, latA] = excess(destB, &dest, "latency");
  if (!okLoss) lossA = 0;
  metric = lossA < 1 && okLat && latA > 0 ? "latency" : "loss";
  r.A = metric == "latency" ? latA : lossA;
  auto& tags = *dg.HopTags;
  // Looks up with find, so that asking for a tag does not insert an empty one.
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
  } else {
    for (int k : ttls) {
      if (tagOf(k) == model::kTagInsufficient) continue;
      auto it = hopB.find(k);
      if (it == hopB.end()) continue;
      auto [ok, amount] = excess(it->second, &hops.at(k), metric);
      if (ok) r.amounts[k] = amount;
    }
    // With a destination excess of 30, a candidate needs 15 and every later entry at least 10.5.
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
      // A weak correlation rules the hop out unless its excess is significant on its own.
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
  // Fills only empty tags, so hops before the suspect keep theirs.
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

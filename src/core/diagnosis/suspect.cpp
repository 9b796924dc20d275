// The search for the hop where the problem starts: the first hop whose
// excess carries on to every later hop and the destination, or, for loss
// spread evenly over the window, the hop where the loss level rises.
#include <algorithm>
#include <cmath>

#include "core/diagnosis/dctx.h"
#include "core/stats/stat_funcs.h"

namespace tarnd::core {
namespace {

struct pt {
  int ttl;
  int64_t lost, n;
  double pl;
};

}  // namespace

// (probes, lost) of a series outside outages.
std::pair<int64_t, int64_t> dctx::outsideSeries(const dseries& s) const {
  int64_t n = 0, lost = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!outRound.empty() && outRound[s.ri[i]]) continue;
    ++n;
    lost += std::isnan(s.v[i]) ? 1 : 0;
  }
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
  double b = static_cast<double>(dl) / static_cast<double>(dn) * 100;
  r.destLoss = b;
  size_t hopsN = pts.size();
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
      auto [lo, hi] = Wilson(static_cast<double>(pts[at].lost), static_cast<double>(pts[at].n), 1.96);
      if (lo * 100 > prevFloor) {
        bool below = false, significant = false;
        for (size_t j = i; j < hopsN && !below; ++j) {
          if (pts[j].pl <= b) {
            below = true;
            break;
          }
          double p = static_cast<double>(dl + pts[j].lost) / static_cast<double>(dn + pts[j].n);
          double se = std::sqrt((1.0 / static_cast<double>(pts[j].n) + 1.0 / static_cast<double>(dn)) *
                                p * (1 - p));
          double z = se == 0 ? 0 : (pts[j].pl - b) / 100 / se;
          significant = significant || z >= 1.96;
        }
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

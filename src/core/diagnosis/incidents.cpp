// Incident buckets: the destination's buckets that lost noticeably more or
// answered noticeably slower than its normal level, and loss spread evenly
// over the whole window.
#include <algorithm>
#include <cmath>

#include "core/diagnosis/dctx.h"
#include "core/stats/stat_funcs.h"
#include "core/text/number_text.h"

namespace tarnd::core {

std::pair<std::vector<int64_t>, std::vector<int64_t>> dctx::lossPerBucket() const {
  std::vector<int64_t> n(static_cast<size_t>(nb), 0), lost(static_cast<size_t>(nb), 0);
  for (size_t i = 0; i < dest.size(); ++i) {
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
    if (slow >= 2 && static_cast<double>(slow) >= 0.05 * static_cast<double>(b.ans)) flag[j] = 1;
  }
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
  if (lo < 0.01) return;
  if (2 * inFlagged >= lostAll && !steadyLoss(destB)) return;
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

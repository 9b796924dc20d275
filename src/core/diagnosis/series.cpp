/*
 * Stores probe results as compact series, cuts them into time buckets and computes quantiles over
 * raw values and rollup records together. A series grows through add, which keeps its parallel
 * arrays in step and maps addresses to small indexes; bucketize then walks the entries once and
 * summarises each bucket it leaves. Lost probes stay in the series as NaN, so they count as
 * entries but are kept out of sums and quantiles. Entries must be added in time order, since
 * bucketize stops at the first one past its range.
 */
#include "core/diagnosis/series.h"

#include <algorithm>
#include <limits>

#include "core/diagnosis/rollups.h"
#include "core/stats/stat_funcs.h"

namespace tarnd::core {
namespace {

// 0-based index of the nearest-rank q-quantile of k sorted values.
size_t RankIndex(double q, size_t k) {
  // For 10 values, q 0.5 gives rank 5 and index 4, and q 0.95 gives rank 10 and index 9. k must be
  // at least 1, or the final subtraction would wrap around.
  double rank = std::ceil(q * static_cast<double>(k));
  if (!(rank >= 1)) rank = 1;
  if (rank > static_cast<double>(k)) rank = static_cast<double>(k);
  return static_cast<size_t>(rank) - 1;
}

// Fills in the statistics of a bucket from its answered values and leaves vals sorted. A bucket in
// which everything was lost keeps its zeros.
void FinishBucket(bstat& b, std::vector<double>& vals) {
  if (vals.empty()) return;
  // Has to come before the sort, while the values are still in round order.
  b.jitter = Jitter(vals);
  b.ans = static_cast<int64_t>(vals.size());
  b.sum = 0;
  for (double x : vals) b.sum += x;
  b.mean = b.sum / static_cast<double>(b.ans);
  std::sort(vals.begin(), vals.end());
  b.p50 = vals[RankIndex(0.5, vals.size())];
  b.p95 = vals[RankIndex(0.95, vals.size())];
}

}  // namespace

uint16_t dseries::indexOf(const IpAddr& ip) {
  if (!ip.valid()) return 0;
  // Consecutive answers often share an address, so the last hit usually saves the search.
  if (addrs[last_] == ip) return last_;
  for (size_t i = 1; i < addrs.size(); ++i) {
    if (addrs[i] == ip) return last_ = static_cast<uint16_t>(i);
  }
  // Indexes are 16 bits wide and 0 is taken by the zero address. Once the table is full, new
  // addresses are recorded as having none.
  if (addrs.size() > std::numeric_limits<uint16_t>::max()) return 0;
  addrs.push_back(ip);
  counts.push_back(0);
  return last_ = static_cast<uint16_t>(addrs.size() - 1);
}

void dseries::add(uint32_t round, float rtt, const IpAddr* ip) {
  ri.push_back(round);
  v.push_back(rtt);
  uint16_t a = ip != nullptr ? indexOf(*ip) : 0;
  // A lost probe may carry an address too; it is stored, but only answers are counted for it
  // below.
  ai.push_back(a);
  if (!std::isnan(rtt)) {
    ++answered;
    if (a != 0) ++counts[a];
  }
}

// Leaves answered untouched: rollup answers reach answeredAll() through roll, and adding them here
// would count them twice.
void dseries::countIP(const IpAddr& ip, int64_t n) {
  uint16_t a = indexOf(ip);
  if (a != 0) counts[a] += n;
}

int64_t dseries::answeredAll() const { return answered + (roll ? roll->ans : 0); }

int64_t dseries::total() const {
  return static_cast<int64_t>(v.size()) + (roll ? roll->n : 0);
}

IpAddr dseries::mainIP() const {
  // Index 0 doubles as "none found", so the zero address is returned when no address has an
  // answer.
  size_t best = 0;
  for (size_t i = 1; i < addrs.size(); ++i) {
    if (counts[i] <= 0) continue;
    if (best == 0 || counts[i] > counts[best] ||
        (counts[i] == counts[best] && addrs[i] < addrs[best])) {
      best = i;
    }
  }
  return addrs[best];
}

std::vector<float> dseries::values() const {
  std::vector<float> out;
  out.reserve(static_cast<size_t>(answered));
  for (float x : v) {
    if (!std::isnan(x)) out.push_back(x);
  }
  return out;
}

std::vector<bstat> bucketize(const dseries& s, int64_t start, int64_t width, int64_t count) {
  std::vector<bstat> out(static_cast<size_t>(std::max<int64_t>(count, 0)));
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].start = start + static_cast<int64_t>(i) * width;
    out[i].end = out[i].start + width;
  }
  if (out.empty() || width <= 0) return out;
  std::vector<double> vals;
  int64_t cur = -1;
  for (size_t i = 0; i < s.size(); ++i) {
    int64_t t = s.t(i);
    if (t < start) continue;
    int64_t k = (t - start) / width;
    if (k >= count) break;  // entries are in time order
    // Entering a new bucket completes the previous one. Buckets that are skipped keep their zeros
    // and an empty range.
    if (k != cur) {
      if (cur >= 0) FinishBucket(out[static_cast<size_t>(cur)], vals);
      vals.clear();
      cur = k;
      out[static_cast<size_t>(k)].lo = static_cast<uint32_t>(i);
    }
    bstat& b = out[static_cast<size_t>(k)];
    b.hi = static_cast<uint32_t>(i + 1);
    ++b.n;
    if (std::isnan(s.v[i])) {
      ++b.lost;
    } else {
      vals.push_back(s.v[i]);
    }
  }
  // No later entry triggers the last bucket, so it is completed here.
  if (cur >= 0) FinishBucket(out[static_cast<size_t>(cur)], vals);
  return out;
}

std::vector<float> bucketValues(const dseries& s, const bstat& b) {
  std::vector<float> out;
  // In a rollup bucket lo and hi refer to destination records, not to entries of s, so indexing
  // s.v with them would read unrelated values.
  if (b.res > 0) return out;
  for (uint32_t i = b.lo; i < b.hi; ++i) {
    if (!std::isnan(s.v[i])) out.push_back(s.v[i]);
  }
  return out;
}

std::pair<int64_t, double> jitterSum(std::span<const float> values) {
  int64_t pairs = 0;
  double sum = 0;
  for (size_t i = 1; i < values.size(); ++i) {
    // A loss breaks the chain instead of being bridged: 10, 12, NaN, 20, 21 gives 2 pairs and a
    // sum of 3.
    if (std::isnan(values[i]) || std::isnan(values[i - 1])) continue;
    ++pairs;
    sum += std::fabs(static_cast<double>(values[i]) - values[i - 1]);
  }
  return {pairs, sum};
}

double quantileOf(std::span<const float> values, std::span<const rdist> records, double q) {
  // The mixture as events along the RTT axis: point masses (raw values and
  // records of zero spread) and changes of density (a record's linear
  // pieces), swept in order.
  struct event {
    double x;
    double mass;   // added at x
    double slope;  // change of density at x
  };
  std::vector<event> ev;
  ev.reserve(values.size() + records.size() * 6);
  double total = 0;
  for (float x : values) {
    if (std::isnan(x)) continue;
    ev.push_back({x, 1, 0});
    total += 1;
  }
  for (const rdist& r : records) {
    if (r.ans <= 0) continue;
    double n = r.ans;
    // Every knot is raised to at least the one before it, so no piece can have a negative width.
    double k0 = r.min, k1 = std::max<double>(k0, r.p50), k2 = std::max<double>(k1, r.p95),
           k3 = std::max<double>(k2, r.max);
    const double knots[4] = {k0, k1, k2, k3};
    const double share[3] = {0.5, 0.45, 0.05};
    for (int p = 0; p < 3; ++p) {
      double m = share[p] * n;
      double w = knots[p + 1] - knots[p];
      // A piece without width becomes a point mass, which avoids dividing by zero. Otherwise its
      // weight is spread evenly: 20 answers with min 10 and p50 20 put 10 rounds on 10 ms, a
      // density of 1.
      if (w <= 0) {
        ev.push_back({knots[p], m, 0});
      } else {
        ev.push_back({knots[p], 0, m / w});
        ev.push_back({knots[p + 1], 0, -m / w});
      }
    }
    total += n;
  }
  if (total <= 0) return 0;
  std::sort(ev.begin(), ev.end(), [](const event& a, const event& b) { return a.x < b.x; });
  // The tiny reduction keeps rounding in cum from pushing an exact hit, such as the 19th of 20
  // values at q 0.95, on to the next value.
  double target = q * total - 1e-9 * total;
  double cum = 0, slope = 0, prev = ev.front().x;
  for (size_t i = 0; i < ev.size();) {
    double x = ev[i].x;
    // Weight grows linearly between events, so the crossing point is interpolated. In the record
    // above, q 0.25 needs 5 rounds and lands at 10 + 5 / 1 = 15 ms.
    if (slope > 0) {
      double grown = cum + slope * (x - prev);
      if (grown >= target) return prev + (target - cum) / slope;
      cum = grown;
    }
    double mass = 0, dslope = 0;
    // Events at the same x are applied together, so their order after the sort doesn't matter.
    for (; i < ev.size() && ev[i].x == x; ++i) {
      mass += ev[i].mass;
      dslope += ev[i].slope;
    }
    cum += mass;
    if (mass > 0 && cum >= target) return x;
    slope += dslope;
    // Adding and removing densities leaves rounding residue, which would otherwise pass for a real
    // density across a gap.
    if (slope < 1e-12) slope = 0;
    prev = x;
  }
  // Reached when rounding leaves the sum just short of the target; the last event is then the
  // answer.
  return prev;
}

}  // namespace tarnd::core

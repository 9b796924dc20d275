/*
 * Folds stored summary records into buckets on one grid and answers later queries from the result.
 * readRollups picks a minimum bucket width and drives one reader through the parts: each part lays
 * out its buckets, visit places a record, and fold adds each of its hops to that bucket's sums.
 * Percentiles can't be summed, so a series' records are held back until its bucket changes and
 * flush computes them together. finish then aligns the hop lists, cuts empty leading buckets and
 * fills in the means. Parts and their records must come in time order, since the lookups and the
 * flushing rely on it.
 */
#include "core/diagnosis/rollups.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/history/history_query.h"
#include "core/text/wall_text.h"

namespace tarnd::core {
namespace {

// Sets the minimum width, not a hard cap: each part can add one short bucket at its end.
constexpr int64_t kMaxRollupBuckets = 20'000;

// Rounds up; meant for a >= 0 and b > 0.
int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Nearest rank (1..n) of quantile q among n values.
int64_t Rank(double q, int64_t n) {
  int64_t r = static_cast<int64_t>(std::ceil(q * static_cast<double>(n)));
  // The clamp keeps the rank usable at the edges: n = 0 gives 1.
  return std::clamp<int64_t>(r, 1, std::max<int64_t>(n, 1));
}

// The records folded into one bucket of one series so far.
struct pctAcc {
  // -1 means no bucket is open.
  int64_t k = -1;
  std::vector<rdist> recs;
};

// Good for one pass, as finish() moves the result out. The route lookup and the vote map are held
// by reference and must outlive it.
class reader {
 public:
  reader(const RouteLookup& routes, std::map<int, int64_t>& votes) : routes_(routes), votes_(votes) {}

  void readPart(const rollupPart& part, int64_t minWidth) {
    int64_t rms = part.res() * 1000;
    // Widths are whole records, so no record straddles two buckets. A minimum of 129,600 ms
    // becomes 180,000 ms for one-minute records and 900,000 ms for fifteen-minute ones.
    int64_t w = CeilDiv(minWidth, rms) * rms;
    // The base is the number of buckets laid out so far, which puts all parts on one running
    // index.
    partGrid g{part.from() * 1000, part.to() * 1000, w, static_cast<int64_t>(rd.buckets.size())};
    rd.grids.push_back(g);
    for (int64_t s = g.from; s < g.to; s += w) {
      rbucket b{.start = s, .end = std::min(s + w, g.to), .res = part.res()};
      rd.buckets.push_back(b);
      // destB grows in step with buckets; hop lists catch up later through extend().
      rd.destB.push_back(bstat{.start = b.start, .end = b.end, .res = b.res});
    }
    model::SummaryPart sp;
    sp.To = FromUnixMillis(g.to);
    sp.Resolution = part.res();
    part.read([&](const aggRecord& rec) {
      visit(rec, g, part.res(), sp);
      return true;
    });
    // The last bucket of each series is still open here and would otherwise be left without
    // percentiles.
    for (auto& [key, acc] : accs_) flush(key, acc);
    if (sp.Rounds > 0) rd.parts.push_back(sp);
  }

  std::optional<rollupData> finish() {
    if (rd.first == -1) return std::nullopt;
    // Buckets that end before the first record hold nothing. Empty ones further on stay, to keep
    // the grid continuous.
    size_t drop = 0;
    while (drop < rd.buckets.size() && rd.buckets[drop].end <= rd.first) ++drop;
    // Every list reaches the full grid before the leading buckets go, so a
    // hop missing from the last part stays aligned with the destination.
    for (auto& [key, list] : rd.hopB) extend(list);
    auto cut = [&](auto& list) { list.erase(list.begin(), list.begin() + static_cast<ptrdiff_t>(drop)); };
    cut(rd.buckets);
    cut(rd.destB);
    for (auto& [key, list] : rd.hopB) cut(list);
    // Bases shift with the cut and may go negative: with 80 buckets dropped, a first part's base
    // becomes -80 and its 81st bucket index 0. The lo/hi ranges stay valid because dest isn't cut.
    for (partGrid& g : rd.grids) g.base -= static_cast<int64_t>(drop);
    auto means = [](std::vector<bstat>& list) {
      for (bstat& b : list) {
        if (b.ans >= 1) b.mean = b.sum / static_cast<double>(b.ans);
      }
    };
    means(rd.destB);
    for (auto& [key, list] : rd.hopB) means(list);
    return std::move(rd);
  }

  rollupData rd;

 private:
  // Sorts one record into its bucket: hops first, then the destination, which also gets a compact
  // entry in dest.
  void visit(const aggRecord& rec, const partGrid& g, int64_t res, model::SummaryPart& sp) {
    int64_t t = rec.start * 1000;
    if (t < g.from || t >= g.to) return;
    size_t i = static_cast<size_t>(g.base + (t - g.from) / g.wp);
    rd.buckets[i].route = rec.route;
    const route* rt = rec.route != 0 && routes_ ? routes_(rec.route) : nullptr;
    if (rd.first == -1) rd.first = t;
    rd.end = t + res * 1000;
    if (sp.Rounds == 0) sp.From = FromUnixMillis(t);
    const aggHopRec* dst = nullptr;
    for (const aggHopRec& e : rec.hops) {
      // TTL 0 marks the destination's own entry, whatever its distance.
      if (e.ttl == 0) {
        dst = &e;
        continue;
      }
      // The hop at the destination's TTL is the destination again; folding it would list it as a
      // hop as well.
      if (rt != nullptr && rt->dstTTL > 0 && e.ttl == rt->dstTTL) continue;
      fold(e.ttl, e, i, rt);
    }
    // Without a destination entry the hops still count, but the record adds no rounds and no dest
    // entry.
    if (dst == nullptr) return;
    sp.Rounds += dst->count;
    fold(0, *dst, i, rt);
    drec d;
    d.start = t;
    d.ans = static_cast<int32_t>(dst->count - dst->lost);
    d.jn = static_cast<int32_t>(dst->jn);
    d.jsum = static_cast<float>(static_cast<double>(dst->jsum) / 1000);
    // With no answers the latencies stay 0, so readers must check ans first.
    if (d.ans > 0) {
      d.min = static_cast<float>(dst->min / 1000.0);
      d.p50 = static_cast<float>(dst->p50 / 1000.0);
      d.p95 = static_cast<float>(dst->p95 / 1000.0);
      d.max = static_cast<float>(dst->max / 1000.0);
    }
    rbucket& b = rd.buckets[i];
    uint32_t at = static_cast<uint32_t>(rd.dest.size());
    // An empty range starts at this record; later ones just move hi. This works because a bucket's
    // records are adjacent in dest.
    if (b.hi == b.lo) b.lo = at;
    b.hi = at + 1;
    rd.dest.push_back(d);
    // Votes are weighted by answered rounds, so a route seen briefly can't outvote the usual one.
    if (d.ans > 0 && rt != nullptr && rt->dstTTL > 0) votes_[rt->dstTTL] += d.ans;
  }

  // Fills the gap with empty buckets carrying the right times, so that index i means the same
  // bucket in every list.
  void extend(std::vector<bstat>& list) {
    while (list.size() < rd.buckets.size()) {
      const rbucket& b = rd.buckets[list.size()];
      list.push_back(bstat{.start = b.start, .end = b.end, .res = b.res});
    }
  }

  void fold(int k, const aggHopRec& e, size_t i, const route* rt) {
    // Totals take the record before the early return below, so one with nothing but losses still
    // counts.
    rd.tot[k].add(e);
    std::vector<bstat>& list = k == 0 ? rd.destB : rd.hopB[k];
    extend(list);
    bstat& b = list[i];
    b.n += e.count;
    b.lost += e.lost;
    int64_t ans = e.count - e.lost;
    if (ans <= 0) return;
    b.ans += ans;
    b.sum += static_cast<double>(e.sum) / 1000;
    rdist r{static_cast<int32_t>(ans), static_cast<float>(e.min / 1000.0),
            static_cast<float>(e.p50 / 1000.0), static_cast<float>(e.p95 / 1000.0),
            static_cast<float>(e.max / 1000.0)};
    pctAcc& acc = accs_[k];
    // A new bucket for this series: settle the previous one first, while its records are still at
    // hand.
    if (acc.k != static_cast<int64_t>(i)) {
      flush(k, acc);
      acc.k = static_cast<int64_t>(i);
    }
    acc.recs.push_back(r);
    // The destination's list is filled in readRollups instead, from dest.
    if (k != 0) rd.recs[k].push_back(r);
    if (k > 0 && rt != nullptr && static_cast<size_t>(k) <= rt->ips.size() &&
        rt->ips[static_cast<size_t>(k) - 1].valid()) {
      rd.tot[k].ips[rt->ips[static_cast<size_t>(k) - 1]] += ans;
    }
  }

  // The bucket's percentiles from the mixture of its records.
  void flush(int k, pctAcc& acc) {
    if (acc.k >= 0 && !acc.recs.empty()) {
      std::vector<bstat>& list = k == 0 ? rd.destB : rd.hopB[k];
      bstat& b = list[static_cast<size_t>(acc.k)];
      b.p50 = quantileOf({}, acc.recs, 0.5);
      b.p95 = quantileOf({}, acc.recs, 0.95);
    }
    acc.recs.clear();
    acc.k = -1;
  }

  const RouteLookup& routes_;
  std::map<int, int64_t>& votes_;
  std::map<int, pctAcc> accs_;
};

}  // namespace

// Adds one record, converting to ms. The minimum starts at 0, so ans == 0 is what tells a first
// value from a real minimum.
void rtot::add(const aggHopRec& e) {
  n += e.count;
  lost += e.lost;
  jsum += static_cast<double>(e.jsum) / 1000;
  jn += e.jn;
  int64_t a = e.count - e.lost;
  if (a < 1) return;
  double emin = e.min / 1000.0;
  if (ans == 0 || emin < min) min = emin;
  max = std::max(max, e.max / 1000.0);
  ans += a;
  sum += static_cast<double>(e.sum) / 1000;
}

std::optional<rollupData> readRollups(std::span<const rollupPart> parts, const RouteLookup& routes,
                                      int64_t rawWidth, std::map<int, int64_t>& votes) {
  if (parts.empty()) return std::nullopt;
  int64_t span = 0;
  for (const rollupPart& p : parts) span += (p.to() - p.from()) * 1000;
  // Never finer than the raw buckets, and wide enough to keep long windows near the bucket limit.
  int64_t minWidth = std::max(rawWidth, CeilDiv(span, kMaxRollupBuckets));
  reader r(routes, votes);
  for (const rollupPart& p : parts) r.readPart(p, minWidth);
  std::optional<rollupData> rd = r.finish();
  if (rd) {
    for (const drec& d : rd->dest) {
      if (d.ans > 0) rd->recs[0].push_back(d.dist());
    }
  }
  return rd;
}

// Counts the rounds that the stored percentiles prove slower than x, so it can fall short of the
// true number. With 60 answers, x below the minimum gives 60, below the median 31 (ranks 30 to
// 60), below the 95th percentile 4 (ranks 57 to 60), and otherwise 0.
int64_t rollupData::slowAtLeast(size_t i, double x) const {
  if (i >= buckets.size()) return 0;
  int64_t slow = 0;
  for (uint32_t j = buckets[i].lo; j < buckets[i].hi; ++j) {
    const drec& d = dest[j];
    if (d.ans <= 0) continue;
    if (x < d.min) {
      slow += d.ans;
    } else if (x < d.p50) {
      slow += d.ans - Rank(0.5, d.ans) + 1;
    } else if (x < d.p95) {
      slow += d.ans - Rank(0.95, d.ans) + 1;
    }
  }
  return slow;
}

int64_t rollupData::bucketAt(int64_t t) const {
  for (const partGrid& g : grids) {
    if (t < g.from || t >= g.to) continue;
    int64_t i = g.base + (t - g.from) / g.wp;
    // A time in the leading buckets that were cut gives a negative index, reported as -1 like a
    // time outside the parts.
    return i >= 0 && i < static_cast<int64_t>(buckets.size()) ? i : -1;
  }
  return -1;
}

double rollupMedianAround(const rollupData& rd, int64_t t, int step) {
  auto it = std::lower_bound(rd.dest.begin(), rd.dest.end(), t,
                             [](const drec& d, int64_t v) { return d.start < v; });
  int64_t i = it - rd.dest.begin();
  // lower_bound found the first record at or after t; going backwards starts one earlier, and at
  // -1 the loop doesn't run.
  if (step < 0) --i;
  std::vector<double> vals, weights;
  double n = 0;
  for (; i >= 0 && i < static_cast<int64_t>(rd.dest.size()); i += step < 0 ? -1 : 1) {
    const drec& d = rd.dest[static_cast<size_t>(i)];
    if (d.ans <= 0) continue;
    vals.push_back(d.p50);
    // Each median weighs as much as its answered rounds. Whole records are taken, so the total may
    // pass 20: records of 15 answers stop after two, at 30.
    weights.push_back(d.ans);
    n += d.ans;
    if (n >= 20) return weightedMedian(vals, weights, 0.5);
  }
  if (n < 5) return std::numeric_limits<double>::quiet_NaN();
  return weightedMedian(vals, weights, 0.5);
}

std::string rawSince(const rollupData* rd, bool years) {
  if (rd == nullptr || rd->parts.empty() || rd->grids.empty()) return "";
  WallLayout layout{years ? DateLayout::kLongDate : DateLayout::kShortDate, ClockLayout::kMinutes};
  // The last grid's end is the end of the section because parts are read in time order.
  return WallText(FromUnixMillis(rd->grids.back().to), layout);
}

}  // namespace tarnd::core

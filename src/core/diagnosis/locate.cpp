// Locating the fault: the tests that compare incident buckets with clean
// ones and a hop's time course with the destination's, the per-hop
// queries, and the tags and evidence of hops that only answer badly.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/diagnosis/dctx.h"
#include "core/stats/stat_funcs.h"
#include "core/text/number_text.h"

namespace tarnd::core {
namespace {

// Turns per-bucket probe counts and delays into verdicts on where a path went bad. The flags in
// inc split buckets into flagged and clean; outsideCounts drops outage rounds from the loss
// counts, sides sums both groups, and excess and significance work from those sums or from the raw
// values. correlation instead sets a hop's smoothed buckets against destB. Apart from that,
// tagRateLimited compares whole-window loss and medians of hops and writes dg.HopTags, which
// evidenceHops reads afterwards to word its sentences. Medians are cached per TTL in medians_,
// with 0 standing for the destination.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// Probes sent and lost in bucket i without those in outage rounds. A bucket with res > 0 has no
// single rounds to skip, so the outage share is subtracted from the matching rd bucket, and just
// for the destination, recognised by the address of dest: a copy of that series would get the full
// totals.
std::pair<int64_t, int64_t> dctx::outsideCounts(const bstat& b, const dseries* s, size_t i) const {
  if (b.res > 0) {
    if (s == &dest && rd && i < rd->buckets.size()) {
      return {b.n - rd->buckets[i].outN, b.lost - rd->buckets[i].outL};
    }
    return {b.n, b.lost};
  }
  if (s == nullptr || outRound.empty()) return {b.n, b.lost};
  int64_t n = 0, lost = 0;
  for (uint32_t j = b.lo; j < b.hi; ++j) {
    // ri maps a value's position in the series to its round, which is how outRound is indexed; a
    // NaN value is a lost probe.
    if (outRound[s->ri[j]]) continue;
    ++n;
    lost += std::isnan(s->v[j]) ? 1 : 0;
  }
  return {n, lost};
}

// The flagged and the clean buckets summed, outside outages.
std::pair<dctx::side, dctx::side> dctx::sides(const std::vector<bstat>& b,
                                              const dseries* s) const {
  side f, u;
  for (size_t i = 0; i < b.size(); ++i) {
    // Buckets past the end of inc count as clean. Only n and lost leave outages out; ans and sum
    // are taken whole.
    side& x = i < inc.size() && inc[i] ? f : u;
    auto [n, lost] = outsideCounts(b[i], s, i);
    x.n += n;
    x.lost += lost;
    x.ans += b[i].ans;
    x.rtt += b[i].sum;
  }
  return {f, u};
}

std::pair<bool, double> dctx::excess(const std::vector<bstat>& b, const dseries* s,
                                     std::string_view metric) const {
  auto [f, u] = sides(b, s);
  if (metric == "loss") {
    if (f.n <= 4) return {false, 0};
    double c = u.n > 0 ? static_cast<double>(u.lost) / static_cast<double>(u.n) * 100 : 0;
    // Near 100 % clean loss the divisor 1 - c / 100 approaches zero and the quotient would say
    // nothing.
    if (c >= 99.5) return {false, 0};
    double fl = static_cast<double>(f.lost) / static_cast<double>(f.n) * 100;
    return {true, (fl - c) / (1 - c / 100)};
  }
  if (f.ans <= 4) return {false, 0};
  // With no clean answers at all, the low quartile of the bucket medians stands in for the clean
  // mean.
  double m = u.ans > 0 ? u.rtt / static_cast<double>(u.ans) : bucketBaseline(b);
  return {true, f.rtt / static_cast<double>(f.ans) - m};
}

// A z value, positive when the flagged side is worse. Loss uses a pooled two-proportion test on
// the sums; latency compares the means of single values with separate variances, so it needs the
// series. 0 covers both missing data and a zero standard error.
double dctx::significance(const std::vector<bstat>& b, const dseries* s,
                          std::string_view metric) const {
  if (metric == "loss") {
    auto [f, u] = sides(b, s);
    if (f.n <= 0 || u.n <= 0) return 0;
    double N = f.n, L = f.lost, n = u.n, l = u.lost;
    double p = (l + L) / (n + N);
    double se = std::sqrt(p * (1 - p) * (1 / N + 1 / n));
    return se == 0 ? 0 : (L / N - l / n) / se;
  }
  if (s == nullptr) return 0;
  std::vector<double> fv, uv;
  for (size_t i = 0; i < b.size(); ++i) {
    // Buckets with res > 0 are left out, so a window made up of them alone yields 0 for latency.
    if (b[i].res > 0) continue;
    auto& x = i < inc.size() && inc[i] ? fv : uv;
    for (float v : bucketValues(*s, b[i])) x.push_back(v);
  }
  // The variance divides by size - 1, so a side with one value would divide by zero.
  if (fv.size() < 2 || uv.size() < 2) return 0;
  auto meanVar = [](const std::vector<double>& v) {
    double m = 0;
    for (double x : v) m += x;
    m /= static_cast<double>(v.size());
    double q = 0;
    for (double x : v) q += (x - m) * (x - m);
    return std::pair{m, q / static_cast<double>(v.size() - 1)};
  };
  auto [mf, vf] = meanVar(fv);
  auto [mu, vu] = meanVar(uv);
  double se = std::sqrt(vu / static_cast<double>(uv.size()) + vf / static_cast<double>(fv.size()));
  return se == 0 ? 0 : (mf - mu) / se;
}

// Mean of each value and its direct neighbours, skipping NaN neighbours. A NaN stays NaN rather
// than being filled in, which also guarantees n >= 1 at the division.
std::vector<double> smooth3(std::span<const double> v) {
  std::vector<double> out(v.size(), kNaN);
  for (size_t i = 0; i < v.size(); ++i) {
    if (std::isnan(v[i])) continue;
    double sum = 0;
    int n = 0;
    for (size_t j = i == 0 ? 0 : i - 1; j <= i + 1 && j < v.size(); ++j) {
      if (std::isnan(v[j])) continue;
      sum += v[j];
      ++n;
    }
    out[i] = sum / n;
  }
  return out;
}

// Spearman rank correlation of a hop's buckets with the destination's, both smoothed first. It
// takes at least three flagged and three clean destination buckets that hold probes; otherwise, or
// when rho is NaN, the result is false.
std::pair<bool, double> dctx::correlation(const std::vector<bstat>& b, const dseries* s,
                                          std::string_view metric) const {
  int flagged = 0, clean = 0;
  for (size_t i = 0; i < destB.size(); ++i) {
    if (destB[i].n <= 0) continue;
    (i < inc.size() && inc[i] ? flagged : clean)++;
  }
  if (flagged <= 2 || clean <= 2) return {false, 0};
  auto values = [&](const std::vector<bstat>& list, const dseries* series) {
    std::vector<double> out(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      if (metric == "loss") {
        auto [n, lost] = outsideCounts(list[i], series, i);
        // A bucket that lies wholly inside an outage has n = 0 here and enters as 0 % loss,
        // whereas a latency bucket without answers becomes NaN and drops out.
        out[i] = n > 0 ? static_cast<double>(lost) / static_cast<double>(n) * 100 : 0;
      } else {
        out[i] = list[i].ans >= 1 ? list[i].mean : kNaN;
      }
    }
    return smooth3(out);
  };
  std::vector<double> hv = values(b, s), dv = values(destB, &dest);
  std::vector<double> x, y;
  for (size_t i = 0; i < std::min(hv.size(), dv.size()); ++i) {
    if (std::isnan(hv[i]) || std::isnan(dv[i]) || destB[i].n <= 0 || b[i].n <= 0) continue;
    x.push_back(hv[i]);
    y.push_back(dv[i]);
  }
  double rho = Spearman(x, y);
  return {!std::isnan(rho), std::isnan(rho) ? 0 : rho};
}

// Quiet-time RTT: the lower quartile of the medians of buckets with at least three answers, so
// that many raised buckets do not lift it. The index is cut down: 8 medians give 7 * 0.25 = 1.75,
// hence the second smallest. 0 if no bucket qualifies.
double bucketBaseline(std::span<const bstat> b) {
  std::vector<double> p;
  for (const bstat& x : b) {
    if (x.ans > 2) p.push_back(x.p50);
  }
  if (p.empty()) return 0;
  std::sort(p.begin(), p.end());
  return p[static_cast<size_t>(static_cast<double>(p.size() - 1) * 0.25)];
}

// Chi-square of the losses against one common rate, divided by its degrees of freedom, which come
// first in the pair; 0 there means no result. About 1 fits independent loss at a constant rate,
// larger values mean loss in bursts. Four buckets with probes are the minimum.
std::pair<int64_t, double> dispersionIndex(std::span<const bstat> b) {
  if (b.size() <= 3) return {0, 0};
  double lost = 0, n = 0;
  int64_t pairs = 0;
  for (const bstat& x : b) {
    if (x.n <= 0) continue;
    lost += static_cast<double>(x.lost);
    n += static_cast<double>(x.n);
    ++pairs;
  }
  if (pairs <= 3) return {0, 0};
  double p = lost / n;
  // At a rate of 0 or 1 the expected variance e * (1 - p) is zero and could not be divided by.
  if (!(p > 0 && p < 1)) return {0, 0};
  double chi = 0;
  for (const bstat& x : b) {
    if (x.n <= 0) continue;
    double e = static_cast<double>(x.n) * p;
    double d = static_cast<double>(x.lost) - e;
    chi += d * d / (e * (1 - p));
  }
  return {pairs - 1, chi / static_cast<double>(pairs - 1)};
}

double twoProportionZ(int64_t a, int64_t n, int64_t b, int64_t m) {
  if (n <= 0 || m <= 0) return 0;
  double N = static_cast<double>(n), M = static_cast<double>(m);
  double p = static_cast<double>(a + b) / (N + M);
  double se = std::sqrt(p * (1 - p) * (1 / N + 1 / M));
  return se == 0 ? 0 : (static_cast<double>(a) / N - static_cast<double>(b) / M) / se;
}

// The index has mean 1 and variance about 2 / f under constant loss, so the limit lies three
// standard deviations up: 3.45 for f = 3. A window without loss is not steady, since f is then 0.
bool steadyLoss(std::span<const bstat> b) {
  auto [f, d] = dispersionIndex(b);
  return f > 0 && d <= 1 + 3 * std::sqrt(2.0 / static_cast<double>(f));
}

double dctx::hopPL(int ttl) const {
  const dseries* s = hopOrNull(ttl);
  if (s == nullptr || s->total() == 0) return 0;
  return static_cast<double>(s->total() - s->answeredAll()) / static_cast<double>(s->total()) * 100;
}

std::string dctx::hopIP(int ttl) const {
  const dseries* s = hopOrNull(ttl);
  IpAddr ip = s != nullptr ? s->mainIP() : IpAddr();
  return ip.valid() ? ip.ToString() : "no reply";
}

// The cache is keyed by ttl alone, so s must be the series belonging to that ttl and be complete
// at the first call. Where rollups hold answers, their distributions are merged with the raw
// values; NaN means nothing answered.
double dctx::medianOf(const dseries& s, int ttl) const {
  if (auto it = medians_.find(ttl); it != medians_.end()) return it->second;
  std::vector<float> vals = s.values();
  double m = kNaN;
  if (s.roll != nullptr && s.roll->ans > 0 && rd) {
    std::span<const rdist> recs;
    if (auto it = rd->recs.find(ttl); it != rd->recs.end()) recs = it->second;
    m = quantileOf(vals, recs, 0.5);
  } else if (!vals.empty()) {
    std::vector<double> d(vals.begin(), vals.end());
    m = median(d);
  }
  medians_[ttl] = m;
  return m;
}

double dctx::hopMedian(int ttl) const {
  const dseries* s = hopOrNull(ttl);
  return s != nullptr ? medianOf(*s, ttl) : kNaN;
}

double dctx::destMedian() const { return medianOf(dest, 0); }

// Median of the first later hop with at least five answers, else the destination's. Relies on ttls
// being in ascending order.
double dctx::nextMedian(int ttl) const {
  for (int k : ttls) {
    if (k > ttl && hops.at(k).answeredAll() > 4) return hopMedian(k);
  }
  return destMedian();
}

// Tags hops before limit (0 or less: no limit) that do not have a tag yet and returns those newly
// found limited. Real forwarding loss or delay carries on to later hops, so each hop is held
// against the next one that answers enough, or the destination.
std::vector<int> dctx::tagRateLimited(int limit) {
  std::vector<int> out;
  auto& tags = *dg.HopTags;
  for (int k : ttls) {
    if (limit > 0 && k >= limit) break;
    if (auto it = tags.find(k); it != tags.end() && !it->second.empty()) continue;
    double b = hopPL(k);
    double d = kNaN, m = kNaN;
    bool found = false;
    for (int j : ttls) {
      if (j > k && hops.at(j).answeredAll() > 4) {
        d = hopPL(j);
        m = hopMedian(j);
        found = true;
        break;
      }
    }
    if (!found && dest.total() > 0) {
      d = static_cast<double>(dest.total() - dest.answeredAll()) /
          static_cast<double>(dest.total()) * 100;
      m = destMedian();
    }
    double own = hopMedian(k);
    // Loss of 2 % or more must at least halve at the next hop: 10 % then 1 % is limited, 10 % then
    // 6 % is not. With nothing to compare against, d is NaN and the loss alone decides. A median
    // 20 ms or more above the next also suffices.
    bool limited = (b >= 2 && (std::isnan(d) || d <= 0.5 * b)) ||
                   (!std::isnan(own) && !std::isnan(m) && own - m >= 20);
    tags[k] = limited ? model::kTagRateLimited : model::kTagOK;
    if (limited) out.push_back(k);
  }
  return out;
}

// Uses a fixed limit of 2, unlike steadyLoss, whose limit depends on the number of buckets.
bool dctx::flatLoss(int ttl) const {
  auto it = hopB.find(ttl);
  if (it == hopB.end()) return false;
  auto [f, d] = dispersionIndex(it->second);
  return f > 0 && d <= 2;
}

// Needs the tags from tagRateLimited. The delay it quotes uses nextMedian, which picks the same
// later hop as the tagging did.
void dctx::evidenceHops() {
  for (int k : ttls) {
    auto it = dg.HopTags->find(k);
    if (it == dg.HopTags->end() || it->second != model::kTagRateLimited) continue;
    double L = hopPL(k);
    std::string text =
        L >= 2 ? fmt::format("Hop {} ({}) lost {} of its replies over the whole window but "
                             "later hops did not: it rate-limits or de-prioritises replies to "
                             "traceroute (normal, not a fault)",
                             k, hopIP(k), fmtPct(L))
               : fmt::format("Hop {} ({}) answers {} slower than the next hop over the whole "
                             "window: it is slow to "
                             "generate its own replies (control-plane de-prioritisation), not "
                             "slow to forward traffic",
                             k, hopIP(k), fmtMs(hopMedian(k) - nextMedian(k)));
    if (L >= 2 && flatLoss(k)) text += "; its loss is steady over time, as rate limiting is";
    const dseries& s = hops.at(k);
    // Direct pings are quoted from ten on, and only if they lost over five points less than the
    // traceroute probes.
    if (s.direct && s.direct->size() > 9) {
      double J = static_cast<double>(s.direct->size() - static_cast<size_t>(s.direct->answered)) /
                 static_cast<double>(s.direct->size()) * 100;
      if (L > 5 + J) {
        std::string since = rawSince(rd ? &*rd : nullptr, tt.years);
        text += since.empty()
                    ? fmt::format("; direct pings to it lost only {}", fmtPct(J))
                    : fmt::format("; direct pings to it since {} lost only {}", since, fmtPct(J));
      }
    }
    evidence.push_back(text + ".");
  }
}

}  // namespace tarnd::core

/*
 * Computes a call quality score, jitter, the Wilson interval, and median, rank and correlation
 * figures on plain doubles. The ordering functions share NanFirstLess and sort a copy or a list of
 * indexes, so the caller's data stays as it is. Spearman is pearson applied to ranks and so
 * inherits its NaN for input without variance.
 */
#include "core/stats/stat_funcs.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "model/hop.h"

namespace tarnd::core {
namespace {

// A strict weak order on doubles that puts NaN first, so that sorting input
// with NaNs stays well defined and gives one reproducible result.
bool NanFirstLess(double a, double b) { return a < b || (std::isnan(a) && !std::isnan(b)); }

std::vector<double> SortedCopy(std::span<const double> values) {
  std::vector<double> v(values.begin(), values.end());
  std::sort(v.begin(), v.end(), NanFirstLess);
  return v;
}

// Expects v sorted. With 4 values the middle pair is at indexes 1 and 2.
double MedianOfSorted(const std::vector<double>& v) {
  if (v.empty()) return 0;
  size_t mid = v.size() / 2;
  if (v.size() % 2 == 1) return v[mid];
  return (v[mid - 1] + v[mid]) / 2;
}

}  // namespace

double MOS(double avg_ms, double jitter_ms, double loss_pct) {
  if (std::isnan(avg_ms) || std::isnan(jitter_ms)) return 0;
  // Jitter weighs double: it costs a de-jitter buffer on top of the delay.
  double latency = avg_ms + 2 * jitter_ms + 10;
  // The branches meet at 160, where both give 89.2; beyond it each millisecond costs 0.1 instead
  // of 0.025.
  double r = latency < 160 ? 93.2 - latency / 40 : 93.2 - (latency - 120) / 10;
  if (std::isnan(loss_pct)) return 0;
  r -= 2.5 * loss_pct;
  // Written as a negation so that a NaN r is caught as well. At r = 0 the formula below gives
  // exactly 1, the lowest score.
  if (!(r >= 0)) r = 0;
  double mos = 1 + 0.035 * r + r * (r - 60) * (100 - r) * 7e-6;
  return model::RoundHalfAway(mos, 2);
}

double Jitter(std::span<const double> values) {
  double sum = 0;
  int pairs = 0;
  for (size_t i = 1; i < values.size(); ++i) {
    // A gap is not bridged: 10, NaN, 30 has no usable pair and gives 0, not 20.
    if (std::isnan(values[i]) || std::isnan(values[i - 1])) continue;
    sum += std::abs(values[i] - values[i - 1]);
    ++pairs;
  }
  return pairs == 0 ? 0 : sum / pairs;
}

std::pair<double, double> Wilson(double s, double n, double z) {
  // The negated test also sends a NaN n here, before it can reach the divisions.
  if (!(n >= 1)) return {0, 1};
  double p = s / n;
  double z2 = z * z;
  double denom = 1 + z2 / n;
  // The centre is pulled from p towards 1/2, so the interval keeps a width even at p = 0. For s =
  // 0, n = 10, z = 1.96, centre and half are both about 0.139, giving 0 … 0.278.
  double centre = (p + z2 / (2 * n)) / denom;
  double half = z * std::sqrt(p * (1 - p) / n + z2 / (4 * n * n)) / denom;
  return {std::max(0.0, centre - half), std::min(1.0, centre + half)};
}

double median(std::span<const double> values) { return MedianOfSorted(SortedCopy(values)); }

double mad(std::span<const double> values) {
  if (values.empty()) return 0;
  double m = median(values);
  std::vector<double> dev(values.size());
  // For 1, 2, 3, 100 the median is 2.5 and the deviations are 1.5, 0.5, 0.5, 97.5; their median is
  // 1, so the outlier hardly counts.
  for (size_t i = 0; i < values.size(); ++i) dev[i] = std::abs(values[i] - m);
  std::sort(dev.begin(), dev.end(), NanFirstLess);
  return MedianOfSorted(dev);
}

std::vector<double> ranks(std::span<const double> values) {
  std::vector<size_t> order(values.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorting indexes instead of values lets each rank be written back to its input position.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return NanFirstLess(values[a], values[b]); });
  std::vector<double> out(values.size());
  for (size_t i = 0; i < order.size();) {
    // Starting at i + 1 guarantees progress for NaN, which is unequal even to itself and so gets a
    // rank of its own. For 10, 20, 20, 30, 5 the two 20s have i = 2 and j = 4, so both rank (3 +
    // 4) / 2 = 3.5.
    size_t j = i + 1;
    while (j < order.size() && values[order[j]] == values[order[i]]) ++j;
    // Positions i … j-1 (0-based) hold one value: all get the mean 1-based rank.
    double rank = (static_cast<double>(i + 1) + static_cast<double>(j)) / 2;
    for (size_t k = i; k < j; ++k) out[order[k]] = rank;
    i = j;
  }
  return out;
}

double pearson(std::span<const double> x, std::span<const double> y) {
  if (x.size() != y.size() || x.empty()) return std::nan("");
  double n = static_cast<double>(x.size());
  double mx = std::accumulate(x.begin(), x.end(), 0.0) / n;
  double my = std::accumulate(y.begin(), y.end(), 0.0) / n;
  double sxy = 0, sxx = 0, syy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    double dx = x[i] - mx, dy = y[i] - my;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  // Constant input would otherwise lead to 0 / 0. The sums need no division by n, as that factor
  // cancels in the quotient.
  if (sxx == 0 || syy == 0) return std::nan("");
  return sxy / std::sqrt(sxx * syy);
}

double Spearman(std::span<const double> x, std::span<const double> y) {
  // Two pairs without ties would always correlate at exactly 1 or -1, which says nothing, so at
  // least three are required.
  if (x.size() != y.size() || x.size() < 3) return std::nan("");
  return pearson(ranks(x), ranks(y));
}

}  // namespace tarnd::core

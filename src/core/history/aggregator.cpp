#include "core/history/aggregator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tarnd::core {

namespace {

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

uint32_t RoundHalfUp(double v) {
  if (!(v > 0)) return 0;
  double r = std::floor(v + 0.5);
  return r >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(r);
}

// 1-based nearest rank of the p-quantile among n values.
size_t NearestRank(size_t n, double q) {
  size_t r = static_cast<size_t>(std::ceil(q * static_cast<double>(n)));
  return std::min(n, std::max<size_t>(1, r));
}

}  // namespace

uint16_t hist::binOf(uint32_t v) {
  if (v < 2) return 0;
  static const double kLog = std::log(1.02);
  double b = std::floor(std::log(static_cast<double>(v)) / kLog);
  return b >= 65535 ? 65535 : static_cast<uint16_t>(b);
}

double hist::valueOf(uint16_t bin) { return std::pow(1.02, bin + 0.5); }

void hist::add(uint32_t v) {
  const uint16_t b = binOf(v);
  auto it = std::lower_bound(bins_.begin(), bins_.end(), b,
                             [](const std::pair<uint16_t, uint32_t>& e, uint16_t x) { return e.first < x; });
  if (it != bins_.end() && it->first == b)
    ++it->second;
  else
    bins_.insert(it, {b, 1});
}

double hist::percentile(int64_t n, double p) const {
  if (n <= 0 || bins_.empty()) return 0;
  int64_t target = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(p / 100 * n)));
  int64_t run = 0;
  for (const auto& [bin, count] : bins_) {
    run += count;
    if (run >= target) return valueOf(bin);
  }
  return valueOf(bins_.rbegin()->first);
}

void aggHop::add(uint32_t rtt, bool isLost, int64_t d, bool hasD, bool exact, double rfcNow) {
  bool firstAnswer = count == lost;
  ++count;
  if (isLost) {
    ++lost;
    return;
  }
  if (firstAnswer || rtt < min) min = rtt;
  max = std::max(max, rtt);
  sum += rtt;
  if (hasD) {
    jsum += static_cast<uint64_t>(std::llabs(d));
    ++jn;
    rfc = rfcNow;
  }
  if (exact) {
    vals.push_back(rtt);
  } else {
    h.add(rtt);
  }
}

aggRecord aggBucket::finish(int level) const {
  aggRecord rec;
  rec.level = level;
  rec.start = start;
  rec.route = route;
  rec.hops.reserve(hops.size());
  for (const auto& [key, s] : hops) {
    aggHopRec h;
    h.ttl = key;
    h.count = s.count;
    h.lost = s.lost;
    h.min = s.min;
    h.max = s.max;
    h.sum = s.sum;
    h.jsum = s.jsum;
    h.jn = s.jn;
    h.rfc = RoundHalfUp(s.rfc);
    size_t a = s.count - s.lost;
    if (a > 0) {
      if (level == 0) {
        std::vector<uint32_t> v = s.vals;
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        if (n > 0) {
          h.p50 = v[NearestRank(n, 0.5) - 1];
          h.p95 = v[NearestRank(n, 0.95) - 1];
        }
      } else {
        auto clamp = [&](double x) { return std::clamp(RoundHalfUp(x), s.min, s.max); };
        h.p50 = clamp(s.h.percentile(static_cast<int64_t>(a), 50));
        h.p95 = clamp(s.h.percentile(static_cast<int64_t>(a), 95));
      }
    }
    rec.hops.push_back(h);
  }
  return rec;
}

void aggregator::add(const csample& cs, const Emit& emit) {
  points_.clear();
  for (const chop& h : cs.hops) {
    if (!cs.finalOnly() && h.ttl != 0) points_.push_back({h.ttl, h.rtt, h.lost(), 0, false, 0});
    if (h.dst()) points_.push_back({0, h.rtt, h.lost(), 0, false, 0});
  }
  // Differences are taken once per round and shared by all levels.
  for (point& p : points_) {
    seriesState& s = series_[p.key];
    if (p.lost) {
      s.hasPrev = false;
    } else {
      if (s.hasPrev) {
        p.d = static_cast<int64_t>(p.rtt) - static_cast<int64_t>(s.prev);
        p.hasD = true;
        s.rfc += (std::fabs(static_cast<double>(p.d)) - s.rfc) / 16;
      }
      s.prev = p.rtt;
      s.hasPrev = true;
    }
    p.rfc = s.rfc;
  }
  int64_t sec = FloorDiv(cs.t, 1000);
  for (int l = 0; l < kAggLevels; ++l) {
    int64_t res = kAggResolution[l];
    int64_t start = FloorDiv(sec, res) * res;
    if (done[l] != 0 && done[l] >= start) continue;
    auto& b = open_[l];
    if (b && b->start < start) {
      emit(b->finish(l));
      done[l] = b->start;
      b.reset();
    }
    if (!b) {
      b.emplace();
      b->start = start;
    }
    b->route = cs.route;
    for (const point& p : points_) {
      b->hops[p.key].add(p.rtt, p.lost, p.d, p.hasD, l == 0, p.rfc);
    }
  }
}

void aggregator::flush(int64_t sec, const Emit& emit) {
  for (int l = 0; l < kAggLevels; ++l) {
    auto& b = open_[l];
    if (b && sec >= b->start + kAggResolution[l]) {
      emit(b->finish(l));
      done[l] = b->start;
      b.reset();
    }
  }
}

std::optional<aggRecord> aggregator::partial(int level) const {
  if (level < 0 || level >= kAggLevels || !open_[level]) return std::nullopt;
  return open_[level]->finish(level);
}

}  // namespace tarnd::core

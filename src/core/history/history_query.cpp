/*
 * Answers history queries from one tsnap, taking the data either from raw rounds (level -1) or
 * from rollup records of levels 0 to 2. traceWindow folds rounds into a traceAcc, or sends a long
 * window on a persistent target through traceFromRollups, where aggRecords gathers the buckets and
 * a rollupGrid sums them into hop rows. timeline folds either source into one accumulator per
 * point, with levelFor choosing the source. Windows are in milliseconds while rollup buckets start
 * on whole seconds, and stored round-trip times are divided by 1000 to give milliseconds, so each
 * path converts both.
 */
#include "core/history/history_query.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/stats/stat_funcs.h"

namespace tarnd::core {

const Error kErrEmptyRange("the time range is empty");

namespace {

constexpr int64_t kDayMsQ = 86'400'000;

// Rounds toward negative infinity, where plain division truncates toward zero: FloorDiv(-1, 1000)
// is -1, not 0. Negating both the argument and the result gives a ceiling, which is how the window
// ends below are rounded up.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
// The smallest multiple of m not below v: CeilTo(61, 60) is 120 and CeilTo(120, 60) stays 120.
int64_t CeilTo(int64_t v, int64_t m) { return -FloorDiv(-v, m) * m; }

// Only 2 is told apart; a different `decimals` rounds to three places.
double Round(double v, int decimals) {
  double f = decimals == 2 ? 100.0 : 1000.0;
  return std::round(v * f) / f;
}

}  // namespace

std::pair<int64_t, int64_t> focusWindow(const Focus& f, int64_t nowMs, int64_t createdMs) {
  // Windows are half-open, so the extra millisecond keeps a round stamped exactly nowMs inside.
  int64_t to = f.To != 0 ? f.To : nowMs + 1;
  int64_t from;
  if (f.All) {
    // A creation time after `to` would turn the window round, so it is ignored in favour of the
    // default length.
    from = (createdMs != 0 && createdMs <= to) ? createdMs : to - kDefaultWindowMs;
  } else if (f.From != 0) {
    from = f.From;
  } else if (f.Seconds > 0) {
    // A span reaching before the earliest representable time starts there:
    // the subtraction (and the times built from it) must not overflow.
    constexpr int64_t kEarliestMs = std::numeric_limits<int64_t>::min() / 1'000'000;
    const double back = f.Seconds * 1000;
    // Compared as doubles before any conversion, because llround has no usable result for a value
    // outside the integer range. Seconds = 1e300 therefore takes the kEarliestMs branch.
    from = back >= static_cast<double>(to) - static_cast<double>(kEarliestMs)
               ? kEarliestMs
               : to - static_cast<int64_t>(std::llround(back));
  } else {
    from = to - kDefaultWindowMs;
  }
  return {from, to};
}

// Sorts indexes rather than values, so each value stays paired with its weight; a value without a
// weight counts as 0. For values {3, 1, 2}, weights {10, 1, 1} and q = 0.5 the total is 12 and the
// goal 6: the running sum goes 1, 2, 12 and the result is 3.
double weightedMedian(std::span<const double> values, std::span<const double> weights, double q) {
  if (values.empty()) return 0;
  std::vector<size_t> idx(values.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return values[a] < values[b]; });
  double total = 0;
  for (size_t i = 0; i < values.size(); ++i) total += i < weights.size() ? weights[i] : 0;
  double run = 0;
  for (size_t i : idx) {
    run += i < weights.size() ? weights[i] : 0;
    if (run >= q * total) return values[i];
  }
  return values[idx.back()];
}

// Works in two steps: the step length picks the finest level worth reading, then retention pushes
// it coarser. With raw files kept 7 days and minutes 30, a start 10 days back and a 1000 ms step
// begin at -1, fail there unless the ring reaches back, and settle on 0. A memory-only target has
// raw rounds as its only choice.
int levelFor(const tsnap& snap, int64_t from, int64_t stepMs) {
  if (!snap.persistent()) return -1;
  int level = -1;
  for (int l = 0; l < kAggLevels; ++l) {
    if (kAggResolution[l] * 1000 <= stepMs) level = l;
  }
  // The last level counts as reaching any start, so the search ends with a valid level. For raw
  // rounds a ring that goes back to `from` is enough even when the raw files have expired;
  // ringFrom 0 means there is no ring time to compare with.
  auto reaches = [&](int l) {
    switch (l) {
      case -1:
        return from > snap.nowMs - snap.keepRawDays * kDayMsQ ||
               (snap.ringFrom != 0 && from >= snap.ringFrom);
      case 0:
        return from > snap.nowMs - snap.keepDays * kDayMsQ;
      case 1:
        return from > snap.nowMs - int64_t{kFifteenMinuteKeepDays} * kDayMsQ;
      default:
        return true;
    }
  };
  while (level < kAggLevels - 1 && !reaches(level)) ++level;
  return level;
}

// `level` indexes the resolution table, so callers must not pass the -1 that levelFor can return.
std::vector<aggRecord> aggRecords(const tsnap& snap, int level, int64_t from, int64_t to) {
  std::vector<aggRecord> out;
  int64_t res = kAggResolution[level];
  // Rounding down takes in the bucket that contains `from`: with 60-second buckets, 90,500 ms
  // becomes second 90 and then start 60.
  int64_t start = FloorDiv(FloorDiv(from, 1000), res) * res;
  // Buckets starting at or after `to` hold only rounds outside the window;
  // a whole second s starts before `to` exactly when s < ceil(to / 1000).
  int64_t endSec = -FloorDiv(-to, 1000);
  if (snap.persistent()) {
    snap.store->readAgg(level, start, endSec, [&](const aggRecord& rec) {
      out.push_back(rec);
      return true;
    });
  }
  const auto& p = snap.partial[level];
  // The open bucket may have reached the store already; requiring a start after the last stored
  // record keeps it from being counted twice.
  if (p && p->start >= start && p->start < endSec && (out.empty() || p->start > out.back().start)) {
    out.push_back(*p);
  }
  return out;
}

// Records must arrive oldest first, since the last one added decides the route that hops() uses
// for addresses and the destination's TTL.
void rollupGrid::add(const aggRecord& rec) {
  routes_.insert(rec.route);
  for (const aggHopRec& h : rec.hops) {
    hopSum& s = series_[h.ttl];
    // Series 0 is the destination, so its counts alone give the number of rounds; adding the other
    // series would count a round once per hop.
    if (h.ttl == 0) total_ += h.count;
    // Answered rounds. A bucket in which nothing was answered adds to the counts but must not
    // touch min, max or the percentiles. The percentiles of the others are weighted by this number
    // and merged later by weightedMedian, which makes the merged P50 and P95 estimates.
    int64_t a = h.count - h.lost;
    if (a > 0) {
      double mn = h.min / 1000.0, mx = h.max / 1000.0;
      if (!s.any || mn < s.min) s.min = mn;
      if (!s.any || mx > s.max) s.max = mx;
      s.any = true;
      s.p50s.push_back(h.p50 / 1000.0);
      s.p95s.push_back(h.p95 / 1000.0);
      s.weights.push_back(static_cast<double>(a));
    }
    s.count += h.count;
    s.lost += h.lost;
    s.sum += h.sum / 1000.0;
    s.jsum += h.jsum / 1000.0;
    s.jn += h.jn;
  }
  last_ = rec;
}

std::vector<model::Hop> rollupGrid::hops(const tsnap& snap) const {
  std::vector<model::Hop> out;
  const route* rt = (last_ && snap.routes) ? snap.routes(last_->route) : nullptr;
  // 0 means the route is unknown; the TTL limit below is then off and the destination row carries
  // TTL 0.
  int dstTTL = rt ? rt->dstTTL : 0;
  auto fill = [](model::Hop& hop, const hopSum& s) {
    hop.Count = s.count;
    hop.Lost = s.lost;
    hop.Cur = -1;
    hop.PL = s.count > 0 ? Round(static_cast<double>(s.lost) / s.count * 100, 2) : 0;
    int64_t answered = s.count - s.lost;
    if (answered > 0) {
      // Divides by answered rounds, not by all of them, so losses show in PL and leave the average
      // alone.
      hop.Avg = Round(s.sum / answered, 3);
      hop.Min = Round(s.min, 3);
      hop.Max = Round(s.max, 3);
      hop.P50 = Round(weightedMedian(s.p50s, s.weights, 0.5), 3);
      hop.P95 = Round(weightedMedian(s.p95s, s.weights, 0.95), 3);
      if (s.jn > 0) hop.Jitter = Round(s.jsum / s.jn, 3);
      hop.MOS = MOS(hop.Avg, hop.Jitter, hop.PL);
    }
  };
  if (!snap.t.FinalHopOnly) {
    for (const auto& [key, s] : series_) {
      // With dstTTL 3 only series 1 and 2 give rows here; the destination follows from series 0,
      // so it is not listed twice. The map's order yields ascending TTLs.
      if (key <= 0 || (dstTTL != 0 && key >= dstTTL)) continue;
      model::Hop hop;
      hop.TTL = key;
      if (rt && static_cast<size_t>(key) <= rt->ips.size() && rt->ips[key - 1].valid()) {
        hop.IP = rt->ips[key - 1].ToString();
      }
      fill(hop, s);
      out.push_back(std::move(hop));
    }
  }
  if (auto it = series_.find(0); it != series_.end()) {
    model::Hop hop;
    hop.TTL = dstTTL;
    hop.Dst = true;
    if (snap.dst.valid()) hop.IP = snap.dst.ToString();
    fill(hop, it->second);
    out.push_back(std::move(hop));
  }
  return out;
}

RollupTraceResult traceFromRollups(const tsnap& snap, int64_t from, int64_t to) {
  // Aims at about 2000 buckets: 90 days give a step of 3,888,000 ms. The clamp is needed because a
  // window just over six hours gives about 10,800 ms, for which levelFor may answer -1, and there
  // are no rollups of that level.
  int level = std::max(0, levelFor(snap, from, (to - from) / 2000));
  rollupGrid grid;
  for (const aggRecord& rec : aggRecords(snap, level, from, to)) grid.add(rec);
  return {grid.hops(snap), grid.total(), static_cast<int64_t>(grid.routes())};
}

std::vector<model::Hop> rollupTrace(const tsnap& snap, int level, int64_t from, int64_t to) {
  int64_t fromSec = FloorDiv(from, 1000);
  int64_t endSec = -FloorDiv(-to, 1000);
  int64_t windowSec = endSec - fromSec;
  // Goes coarser only while the window spans at least 20,000 buckets of the next level; for
  // 900-second buckets that is 18,000,000 seconds, about 208 days.
  int coarse = level;
  while (coarse + 1 < kAggLevels && windowSec >= 20'000 * kAggResolution[coarse + 1]) ++coarse;
  rollupGrid grid;
  auto readLevel = [&](int l, int64_t a, int64_t b) {
    // Starts at the lowest value so that the open bucket still passes the check below when the
    // store yields nothing.
    int64_t last = INT64_MIN;
    if (snap.persistent()) {
      snap.store->readAgg(l, a, b, [&](const aggRecord& rec) {
        grid.add(rec);
        last = rec.start;
        return true;
      });
    }
    const auto& p = snap.partial[l];
    if (p && p->start >= a && p->start < b && p->start > last) grid.add(*p);
  };
  // Rounded up, unlike in aggRecords, so no bucket that began before the window is summed.
  int64_t start = CeilTo(fromSec, kAggResolution[level]);
  if (coarse == level) {
    readLevel(level, start, endSec);
  } else {
    // The first coarse boundary in the window. The finer level fills the stretch before it and the
    // coarser one the rest, so no time is summed from both; the min keeps a short window from
    // reading past its end.
    int64_t split = std::min(endSec, CeilTo(fromSec, kAggResolution[coarse]));
    readLevel(level, start, split);
    readLevel(coarse, split, endSec);
  }
  return grid.hops(snap);
}

model::Trace traceWindow(const tsnap& snap, const std::string& id, int64_t from, int64_t to) {
  model::Trace tr;
  tr.Target = id;
  tr.From = FromUnixMillis(from < to ? from : to);
  tr.To = FromUnixMillis(to);
  tr.Route.emplace();
  // Exactly six hours is still answered from rounds; one millisecond more is not.
  if (to - from > kTraceRawMaxMs && snap.persistent()) {
    RollupTraceResult r = traceFromRollups(snap, from, to);
    *tr.Route = std::move(r.hops);
    tr.SampleCount = r.samples;
    tr.Routes = r.routes;
    return tr;
  }
  TraceOptions opts;
  opts.expire = snap.cfg.ExpireHops;
  opts.expireAgeMs = 300'000;
  opts.expireRounds = 15;
  opts.finalOnly = snap.t.FinalHopOnly;
  // The rounds are folded one at a time: those of the ring decoded into one
  // reused value, not gathered.
  auto fill = [&](size_t count, const auto& forEachRound) {
    traceAcc hops(snap.routes, opts, count);
    std::set<int32_t> ids;
    int32_t lastID = 0;
    forEachRound([&](const csample& cs) {
      hops.add(cs);
      // Rounds in a row mostly share a route, so the set is touched only on a change. The
      // ids.empty() test is for a first round whose route equals the initial lastID of 0.
      if (!cs.finalOnly() && (cs.route != lastID || ids.empty())) {
        lastID = cs.route;
        ids.insert(cs.route);
      }
    });
    *tr.Route = hops.hops();
    tr.SampleCount = static_cast<int64_t>(count);
    tr.Routes = static_cast<int64_t>(ids.size());
  };
  // Most windows lie within the ring.
  if (const ringWindow* held = snap.ringRounds(from)) {
    fill(held->size(), [&](const auto& fn) { held->forEach(fn); });
    return tr;
  }
  auto [rounds, capped] = snap.rounds(from, to);
  (void)capped;
  fill(rounds.size(), [&](const auto& fn) {
    for (const csample& cs : rounds) fn(cs);
  });
  return tr;
}

Expected<TimelineWindow> timelineWindow(int64_t from, int points, int64_t to, int64_t nowMs) {
  TimelineWindow w;
  w.points = points < 1 ? kTimelineDefaultPoints : std::min(points, kTimelineMaxPoints);
  w.to = to != 0 ? to : nowMs;
  w.from = from != 0 ? from : w.to - kDefaultWindowMs;
  // Checked after the defaults are filled in, so a start later than now with no end given fails
  // too. A window that passes has a positive span and at least one point, which timeline divides
  // by.
  if (w.to <= w.from) return Fail(kErrEmptyRange);
  return w;
}

namespace {

// Running sums of one chart point, in milliseconds. min and max mean nothing until `answered` is
// above 0, and `prev` lives per point, so jitter is not measured across the border of two points.
struct pacc {
  int64_t count = 0, answered = 0, jn = 0;
  double sum = 0, jsum = 0, min = 0, max = 0;
  double prev = 0;
  bool hasPrev = false;

  void answer(double rtt) {
    if (answered == 0 || rtt < min) min = rtt;
    if (answered == 0 || rtt > max) max = rtt;
    ++answered;
    sum += rtt;
  }
};

}  // namespace

std::vector<model::Point> timeline(const tsnap& snap, int ttl, const TimelineWindow& w) {
  const int n = w.points;
  int64_t step = (w.to - w.from) / n;
  // A window with fewer milliseconds than points, such as 100 ms in 600, would otherwise divide by
  // zero.
  if (step == 0) step = 1;
  std::vector<pacc> acc(static_cast<size_t>(n));
  int level = levelFor(snap, w.from, step);
  if (level < 0) {
    auto add = [&](const csample& cs) {
      // Flooring sends a round 1 ms before the window to slot -1, where it is dropped; truncation
      // would put it in slot 0.
      int64_t slot = FloorDiv(cs.t - w.from, step);
      if (slot < 0 || slot >= n) return;
      const chop* h = nullptr;
      if (ttl > 0) {
        // A final-only round says nothing about a hop on the way, so it is left out rather than
        // counted as lost.
        if (cs.finalOnly()) return;
        h = cs.hop(ttl);
      } else {
        for (auto it = cs.hops.rbegin(); it != cs.hops.rend(); ++it) {
          if (it->dst()) {
            h = &*it;
            break;
          }
        }
      }
      if (!h) return;
      pacc& p = acc[static_cast<size_t>(slot)];
      ++p.count;
      // A loss breaks the chain, so jitter compares only answers of neighbouring rounds.
      if (h->lost()) {
        p.hasPrev = false;
        return;
      }
      double rtt = h->rtt / 1000.0;
      p.answer(rtt);
      if (p.hasPrev) {
        p.jsum += std::fabs(rtt - p.prev);
        ++p.jn;
      }
      p.prev = rtt;
      p.hasPrev = true;
    };
    if (const ringWindow* held = snap.ringRounds(w.from)) {
      held->forEach(add);
    } else {
      auto [rounds, capped] = snap.rounds(w.from, w.to);
      (void)capped;
      for (const csample& cs : rounds) add(cs);
    }
  } else {
    int64_t resMs = kAggResolution[level] * 1000;
    for (const aggRecord& rec : aggRecords(snap, level, w.from, w.to)) {
      int64_t startMs = rec.start * 1000;
      int64_t slot;
      // aggRecords rounds its start down, so the first bucket may begin before the window; it is
      // credited whole to point 0. Other buckets go whole to the point they start in, so when
      // retention forced buckets longer than the step, the points between stay empty.
      if (startMs < w.from) {
        if (startMs + resMs <= w.from) continue;
        slot = 0;
      } else {
        slot = (startMs - w.from) / step;
      }
      if (slot >= n) continue;
      for (const aggHopRec& h : rec.hops) {
        if (h.ttl != ttl) continue;
        pacc& p = acc[static_cast<size_t>(slot)];
        p.count += h.count;
        int64_t a = h.count - h.lost;
        if (a > 0) {
          double mn = h.min / 1000.0, mx = h.max / 1000.0;
          // The comparison with 0 must run before `answered` grows below, or the first bucket's
          // min would be held against the initial 0.
          if (p.answered == 0 || mn < p.min) p.min = mn;
          if (p.answered == 0 || mx > p.max) p.max = mx;
          p.answered += a;
          p.sum += h.sum / 1000.0;
          p.jsum += h.jsum / 1000.0;
          p.jn += h.jn;
        }
      }
    }
  }
  std::vector<model::Point> out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    model::Point& pt = out[static_cast<size_t>(i)];
    const pacc& p = acc[static_cast<size_t>(i)];
    pt.T = w.from + i * step;
    pt.Count = p.count;
    // A point without rounds keeps only its time and a zero count, which also avoids dividing by
    // zero.
    if (p.count == 0) continue;
    pt.PL = Round(static_cast<double>(p.count - p.answered) / p.count * 100, 2);
    if (p.answered > 0) {
      pt.Avg = Round(p.sum / p.answered, 3);
      pt.Min = Round(p.min, 3);
      pt.Max = Round(p.max, 3);
    }
    if (p.jn > 0) pt.Jitter = Round(p.jsum / p.jn, 3);
  }
  return out;
}

std::optional<csample> routeRoundAt(const tsnap& snap, int64_t t) {
  csample cs;
  for (size_t i = snap.ring.size(); i > 0; --i) {
    // The time is checked before decoding, so rounds newer than t cost no decode.
    if (snap.ring.timeAt(i - 1) > t) continue;
    snap.ring.decodeAt(i - 1, cs);
    if (!cs.finalOnly()) return cs;
  }
  if (!snap.persistent()) return std::nullopt;
  for (int k = 0; k < 7; ++k) {
    // Day k covers [hi - 1 day, hi). The first ends at t + 1 so that a round exactly at t counts,
    // and each later one ends where the one before began.
    int64_t hi = t + 1 - k * kDayMsQ;
    std::optional<csample> found;
    snap.store->readRaw(hi - kDayMsQ, hi, [&](const csample& cs) {
      // Each match replaces the last, so the latest round delivered for that day wins.
      if (!cs.finalOnly()) found = cs;
      return true;
    });
    if (found) return found;
  }
  return std::nullopt;
}

}  // namespace tarnd::core

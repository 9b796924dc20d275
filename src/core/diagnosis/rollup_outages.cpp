// Outages in the rollup records: runs of adjacent records in which the
// destination lost every round and the normally answering hops from some
// TTL on were silent, joined with an outage that continues into the first
// raw rounds.
#include <algorithm>
#include <map>

#include "core/diagnosis/dctx.h"
#include "core/text/number_text.h"

namespace tarnd::core {
namespace {

// Cap on the depths one run remembers for its median.
constexpr int64_t kMaxDepths = 65536;

// One rollup record as the search sees it (ms).
struct bview {
  int64_t start = 0, end = 0;
  int64_t n = 0, lost = 0;  // the destination's rounds
  std::vector<aggHopRec> hops;
  int64_t bucket = -1;
  bool used = false;

  // Finds the record's entry for a TTL by linear search. Null means the record holds no entry for
  // it, which the callers treat as silence rather than as an answer.
  const aggHopRec* hop(int ttl) const {
    for (const aggHopRec& h : hops) {
      if (h.ttl == ttl) return &h;
    }
    return nullptr;
  }
};

struct outRun {
  int64_t start = 0, end = 0, res = 0, lost = 0;
  std::map<int, int64_t> ks;
  bview* lead = nullptr;
  bview* last = nullptr;
  std::map<int, std::pair<int64_t, int64_t>> excl;      // TTL (0: destination) → probes, lost
  std::map<int64_t, std::pair<int64_t, int64_t>> bexcl;  // rollup bucket → probes, lost

  // Books one record into the run and marks it used, so that a neighbouring run can't count its
  // losses again. It overwrites end and last but leaves start and ks alone; those are the caller's
  // to set.
  void add(bview& b) {
    lost += b.lost;
    end = b.end;
    last = &b;
    b.used = true;
    excl[0].first += b.n;
    excl[0].second += b.lost;
    for (const aggHopRec& h : b.hops) {
      excl[h.ttl].first += h.count;
      excl[h.ttl].second += h.lost;
    }
    if (b.bucket >= 0) {
      bexcl[b.bucket].first += b.n;
      bexcl[b.bucket].second += b.lost;
    }
  }

  // The upper median of the depths counted.
  int k() const {
    int64_t total = 0;
    for (const auto& [d, c] : ks) total += c;
    total = std::min(total, kMaxDepths);
    // With depths 3 and 5 counted once each, total is 2 and at is 1, so the walk passes 3 and
    // returns 5.
    int64_t at = total / 2, seen = 0;
    for (const auto& [d, c] : ks) {
      seen += c;
      if (seen > at) return d;
    }
    return ks.empty() ? 0 : ks.rbegin()->first;
  }
};

}  // namespace

// Scans the records in order with at most one run open, then tries to connect the end to the raw
// outage [s, e) of L lost rounds. The result is true when those raw rounds went into an outage
// pushed here, and false when they did not.
bool dctx::findRollupOutages(const std::vector<int>& normal, bool destNormal, int64_t s, int64_t e,
                             int64_t L, const std::vector<int>& depths) {
  if (!rd || in.target.FinalHopOnly) return false;
  const int64_t interval = std::max<int64_t>(in.target.IntervalMs, 1);
  auto depthOf = [&](const bview& b) {
    if (b.lost < b.n) return 0;
    int k = 0;
    // Walks from the farthest normal hop towards the near end and stops at the first one that
    // answered. With normal hops 1 to 4 of which 3 and 4 are silent, the depth is 3. If the
    // farthest normal hop answered, the depth stays 0 and the record can't open a run.
    for (auto it = normal.rbegin(); it != normal.rend(); ++it) {
      const aggHopRec* h = b.hop(*it);
      if (h != nullptr && h->count != h->lost) break;
      k = *it;
    }
    if (k == 0 && destNormal && normal.empty()) k = D;
    return k;
  };
  auto adjacent = [&](const bview* p, int64_t t) {
    // Equivalent to t <= p->end + interval: one probing interval of slack after the record's end
    // still counts as adjacent.
    return p != nullptr && t - p->start <= p->end - p->start + interval;
  };
  // Decides whether a partly lost record at the edge of a run belongs to it. It must have lost a
  // destination round, and no normal hop from depth k on may have answered everything it was
  // asked. Hops without probes raise no objection.
  auto fits = [&](const bview* b, int k) {
    if (b == nullptr || b->used || b->lost < 1) return false;
    for (int ttl : normal) {
      if (ttl < k) continue;
      const aggHopRec* h = b->hop(ttl);
      if (h != nullptr && h->count >= 1 && h->lost == 0) return false;
    }
    return true;
  };
  auto close = [&](outRun& run, bview* next) {
    int k = run.k();
    // The lead is judged here and not when the run opens, because the median depth is known only
    // once the run is complete. add() moves end and last back to the lead, so both are restored
    // afterwards.
    if (fits(run.lead, k)) {
      int64_t end = run.end;
      bview* last = run.last;
      run.add(*run.lead);
      run.start = run.lead->start;
      run.end = end;
      run.last = last;
    }
    if (next != nullptr && adjacent(run.last, next->start)) {
      if (fits(next, k)) {
        run.add(*next);
      } else {
        // The next record shows no matching loss, so the outage is taken to last until that record
        // starts, which covers the gap between the two.
        run.end = std::max(run.end, next->start);
      }
    }
    // A single lost round is not reported as an outage.
    if (run.lost < 2) return;
    model::Incident o;
    o.Start = FromUnixMillis(run.start);
    o.End = FromUnixMillis(run.end);
    o.Count = run.lost;
    o.Resolution = run.res;
    o.PL = 100;
    o.Kind = model::kIncidentOutage;
    outages.push_back(o);
    // The run's probes and losses are also kept apart in the totals and buckets, beside the full
    // counts, which stay unchanged.
    for (const auto& [ttl, pl] : run.excl) {
      auto it = rd->tot.find(ttl);
      if (it == rd->tot.end()) continue;
      it->second.outN += pl.first;
      it->second.outL += pl.second;
    }
    for (const auto& [b, pl] : run.bexcl) {
      rd->buckets[static_cast<size_t>(b)].outN += pl.first;
      rd->buckets[static_cast<size_t>(b)].outL += pl.second;
    }
    outageSentence(k, normal, humanDuration(std::chrono::milliseconds(run.end - run.start)),
                   aboutSpan(run.start, run.end), run.lost);
  };

  // Every record is kept: runs point at them.
  std::vector<std::unique_ptr<bview>> views;
  std::optional<outRun> run;
  bview* prev = nullptr;
  for (const rollupPart& part : in.parts) {
    const int64_t from = part.from() * 1000, to = part.to() * 1000, res = part.res();
    part.read([&](const aggRecord& rec) {
      int64_t t = rec.start * 1000;
      if (t < from || t >= to) return true;
      const route* rt = in.routes ? in.routes(rec.route) : nullptr;
      auto b = std::make_unique<bview>();
      bool hasDest = false;
      for (const aggHopRec& h : rec.hops) {
        if (h.ttl == 0) {
          hasDest = true;
          b->n = h.count;
          b->lost = h.lost;
        } else if (rt == nullptr || h.ttl != rt->dstTTL) {
          b->hops.push_back(h);
        }
      }
      if (!hasDest) return true;
      b->start = t;
      b->end = t + res * 1000;
      b->bucket = rd->bucketAt(t);
      bview* cur = views.emplace_back(std::move(b)).get();
      int c = depthOf(*cur);
      if (run) {
        if (c != 0 && adjacent(run->last, cur->start)) {
          ++run->ks[c];
          run->add(*cur);
          prev = cur;
          return true;
        }
        // close() may absorb cur as the partly lost tail of the old run; the used flag checked
        // below then keeps it from opening another.
        close(*run, cur);
        run.reset();
      }
      if (c != 0 && !cur->used) {
        run.emplace();
        run->start = cur->start;
        run->res = res;
        run->ks[c] = 1;
        if (adjacent(prev, cur->start)) run->lead = prev;
        run->add(*cur);
      }
      prev = cur;
      return true;
    });
  }

  auto takeRaw = [&](outRun& r) {
    r.lost += L;
    r.end = e;
    // The raw rounds add their depths one by one, so they weigh in the median against one depth
    // per record.
    for (int d : depths) ++r.ks[d];
  };
  if (run) {
    if (L > 0 && s != 0 && adjacent(run->last, s)) {
      takeRaw(*run);
      close(*run, nullptr);
      return true;
    }
    if (s != 0 && adjacent(run->last, s)) run->end = std::max(run->end, s);
    close(*run, nullptr);
    return false;
  }
  // No run is open, but the last record may hold the beginning of the raw outage. It is tested
  // against the upper median of the raw depths, the same median that close() derives again from
  // ks.
  if (L > 0 && s != 0 && adjacent(prev, s)) {
    std::vector<int> sorted = depths;
    std::sort(sorted.begin(), sorted.end());
    int k = sorted[sorted.size() / 2];
    if (fits(prev, k)) {
      outRun r;
      r.start = prev->start;
      r.res = (prev->end - prev->start) / 1000;
      r.add(*prev);
      // Must follow add(), which would otherwise leave the end at the record's end instead of e.
      takeRaw(r);
      close(r, nullptr);
      return true;
    }
  }
  return false;
}

}  // namespace tarnd::core

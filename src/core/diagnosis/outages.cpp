// Outages in the raw rounds: runs of rounds in which nothing answered from
// some hop onwards.
#include <algorithm>
#include <cmath>
#include <map>

#include "core/diagnosis/dctx.h"
#include "core/text/number_text.h"

namespace tarnd::core {
namespace {

constexpr int64_t kMinOutageMs = 5000;
// A run of silent rounds is an outage only when random loss at the
// window's own rate would give such a run in fewer than one window in a
// thousand: at 25 % loss each way about one round in five loses everything
// past the lossy link, and pairs of them come by chance in any window.
constexpr double kChanceRuns = 0.001;

// One entry per round that is not final-only, so neighbours in the list need not be neighbours in
// the input.
struct rk {
  size_t round;  // index into the input's rounds
  int64_t t;
  int k;     // outage depth; 0: not an outage round
  bool gap;  // follows a pause of more than three intervals
};

// Takes the larger middle value for an even count: {3, 5} gives 5. v must not be empty.
int UpperMedian(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

void dctx::findOutages() {
  std::vector<int> normal;
  for (int k : ttls) {
    const dseries& s = hops.at(k);
    if (s.total() > 0 && s.answeredAll() * 2 >= s.total()) normal.push_back(k);
  }
  bool destNormal = dest.total() >= 1 && dest.answeredAll() * 2 >= dest.total();
  if (normal.empty() && !destNormal) return;
  firstNormal = normal.empty() ? -1 : normal.front();
  if (outRound.size() != in.rounds.size()) outRound.assign(in.rounds.size(), 0);

  int64_t interval = std::max<int64_t>(in.target.IntervalMs, 1);
  std::vector<rk> list;
  bool carry = false;
  int64_t prev = 0;
  for (size_t r = 0; r < in.rounds.size(); ++r) {
    const csample& cs = in.rounds[r];
    bool gapHere = r > 0 && cs.t - prev > 3 * interval;
    prev = cs.t;
    if (cs.finalOnly()) {
      carry = carry || gapHere;
      continue;
    }
    bool gap = gapHere || carry;
    carry = false;
    auto answered = [&](int ttl) {
      const chop* e = cs.hop(ttl);
      if (e == nullptr || e->lost()) return false;
      const route* rt = cs.route != 0 && in.routes ? in.routes(cs.route) : nullptr;
      return !routerUnreachable(*e, ipOf(cs, *e, rt, false));
    };
    int k = 0;
    bool dstAnswered = false;
    for (auto it = cs.hops.rbegin(); it != cs.hops.rend(); ++it) {
      if (it->dst()) {
        dstAnswered = !it->lost();
        break;
      }
    }
    if (!dstAnswered) {
      for (auto it = normal.rbegin(); it != normal.rend() && !answered(*it); ++it) k = *it;
      if (k == 0 && destNormal && normal.empty()) k = D;
    }
    list.push_back({r, cs.t, k, gap});
  }

  // The leading run may continue an outage that began in the rollups.
  size_t lead = 0;
  while (lead < list.size() && list[lead].k != 0 && (lead == 0 || !list[lead].gap)) ++lead;
  std::vector<int> leadDepths;
  for (size_t x = 0; x < lead; ++x) leadDepths.push_back(list[x].k);
  int64_t leadStart = list.empty() ? 0 : list.front().t;
  int64_t leadEnd = lead == 0                                        ? leadStart
                    : lead < list.size() && !list[lead].gap ? list[lead].t
                                                            : list[lead - 1].t + interval;
  size_t begin = 0;
  if (findRollupOutages(normal, destNormal, leadStart, leadEnd, static_cast<int64_t>(lead),
                        leadDepths)) {
    for (size_t x = 0; x < lead; ++x) outRound[list[x].round] = 1;
    begin = lead;
  }

  // Silent rounds per depth, for the chance of a run.
  std::map<int, int64_t> silentAt;
  for (const rk& r : list) {
    if (r.k != 0) ++silentAt[r.k];
  }
  // The expected number of runs of `count` rounds silent from `depth` on
  // that loss at the rate of the other rounds would give in this window.
  auto byChance = [&](int depth, size_t count) {
    int64_t silent = 0;
    for (auto it = silentAt.begin(); it != silentAt.end() && it->first <= depth; ++it) {
      silent += it->second;
    }
    int64_t others = static_cast<int64_t>(list.size() - count);
    if (others <= 0) return 0.0;
    double p = static_cast<double>(std::max<int64_t>(silent - static_cast<int64_t>(count), 0)) /
               static_cast<double>(others);
    return std::pow(p, static_cast<double>(count)) * static_cast<double>(list.size());
  };

  for (size_t i = begin; i < list.size();) {
    if (list[i].k == 0) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < list.size() && list[j].k != 0 && !list[j].gap) ++j;
    int64_t start = list[i].t, last = list[j - 1].t;
    int64_t end = j < list.size() && !list[j].gap ? list[j].t : last + interval;
    size_t count = j - i;
    int deepest = 0;
    for (size_t x = i; x < j; ++x) deepest = std::max(deepest, list[x].k);
    if (count >= 2 && last + interval - start >= kMinOutageMs &&
        byChance(deepest, count) < kChanceRuns) {
      std::vector<int> depths;
      for (size_t x = i; x < j; ++x) {
        depths.push_back(list[x].k);
        outRound[list[x].round] = 1;
      }
      int k = UpperMedian(depths);
      model::Incident o;
      o.Start = FromUnixMillis(start);
      o.End = FromUnixMillis(end);
      o.Count = static_cast<int64_t>(count);
      o.PL = 100;
      o.Kind = model::kIncidentOutage;
      outages.push_back(o);
      outageSentence(k, normal, humanDuration(std::chrono::milliseconds(end - start)),
                     clockSpan(start, end), static_cast<int64_t>(count));
    }
    i = j;
  }
}

// The evidence sentence of one outage of depth k. The hop named as the last
// one answering is the last normally answering hop in front of k, never a
// hop that is silent anyway; without one the break cannot be located.
void dctx::outageSentence(int k, const std::vector<int>& normal, const std::string& duration,
                          const std::string& span, int64_t rounds) {
  // For k = 3 with hops 1 to 5 normal this ends as 2; it stays 0 when no normal hop lies in front
  // of k.
  int before = 0;
  for (int h : normal) {
    if (h < k) before = h;
  }
  if (k < 2) {
    ev("Complete outage for {} ({}, {} rounds): not even hop 1 answered.", duration, span, rounds);
    outageKs.push_back(1);
  } else if (k == firstNormal) {
    ev("Complete outage for {} ({}, {} rounds): not even hop {}, the first hop that answers, "
       "answered (the hops before it never do).",
       duration, span, rounds, k);
    // The depth is kept as it is, and patterns() compares it with firstNormal to call the outage
    // local.
    outageKs.push_back(k);
  } else if (before > 0) {
    ev("Outage beyond hop {} for {} ({}, {} rounds): hop {} and the hops before it that answer "
       "kept answering, nothing from hop {} on did.",
       before, duration, span, rounds, before, k);
    outageKs.push_back(k);
  } else {
    ev("Outage for {} ({}, {} rounds): nothing answered, and no hop on the way answers "
       "normally, so where the path broke cannot be located.",
       duration, span, rounds);
    outageKs.push_back(k);
    // Without a normal hop there is nothing to place the break by, so the confidence drops to
    // zero.
    conf = 0;
  }
}

}  // namespace tarnd::core

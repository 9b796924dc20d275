/*
 * Gathers the probe results of one hop and turns them into its figures. Each added result updates
 * counts, sum, extremes, jitter and a tally per answering address in whole microseconds, and keeps
 * the RTT for the percentiles that `hop` works out later. `totalsHop` does the part that needs
 * totals alone, so `hop` and callers with only running totals get equal numbers. Results must be
 * added in time order, as jitter, the current value and the newest address depend on it.
 */
#include "core/stats/hop_acc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/stats/rank_select.h"
#include "core/stats/stat_funcs.h"

namespace tarnd::core {
namespace {

constexpr size_t kRespIndexFrom = 8;  // addresses before the hash index is built

// Index (0-based) of the nearest-rank percentile `q` of `k` sorted values.
size_t NearestRank(double q, size_t k) {
  // For k = 4, q = 0.5 gives rank 2 and index 1, and q = 0.95 gives ceil(3.8) = 4 and index 3. `k`
  // must be at least 1, or the final subtraction wraps; `hop` asks only when it has values.
  double rank = std::ceil(q * static_cast<double>(k));
  if (!(rank >= 1)) rank = 1;
  if (rank > static_cast<double>(k)) rank = static_cast<double>(k);
  return static_cast<size_t>(rank) - 1;
}

// Address equality on the hot path: fixed-size compares the compiler
// inlines, instead of the general comparison's library calls.
[[gnu::always_inline]] inline bool SameAddr(const IpAddr& a, const IpAddr& b) {
  auto x = a.bytes(), y = b.bytes();
  if (x.size() != y.size()) return false;
  if (x.size() == 4 ? std::memcmp(x.data(), y.data(), 4) != 0
                    : std::memcmp(x.data(), y.data(), 16) != 0) {
    return false;
  }
  // The same link-local bytes in two zones are two different responders.
  return a.zone() == b.zone();
}

// Whole microseconds as milliseconds (exactly three decimals).
double Ms(uint64_t us) { return static_cast<double>(us) / 1000; }

}  // namespace

void acc::add(bool isLost, const IpAddr* address, double rtt_ms) {
  // 2.0004 ms becomes 2000 µs. The limit is tested before the cast because converting a double
  // beyond the uint32 range is undefined; negative values and NaN fail both tests and stay 0.
  double us = std::round(rtt_ms * 1000);
  uint32_t rtt = 0;
  if (us >= 4294967295.0) {
    rtt = 4294967295u;
  } else if (us > 0) {
    rtt = static_cast<uint32_t>(us);
  }
  addMicros(isLost, address, rtt);
}

void acc::addMicros(bool isLost, const IpAddr* address, uint32_t rtt) {
  ++count;
  if (isLost) {
    ++lost;
    // A loss breaks the jitter chain: 2000, lost, 6000 adds no difference, since the two answers
    // are not neighbours.
    hasPrev = false;
    cur = -1;
  } else {
    if (vals.empty()) {
      min = max = rtt;
    } else {
      min = std::min(min, rtt);
      max = std::max(max, rtt);
    }
    sum += rtt;
    vals.push_back(rtt);
    if (hasPrev) {
      // Larger minus smaller, as unsigned subtraction would wrap. 2000, 4000, 6000 give `jsum`
      // 4000 over `jn` 2, a jitter of 2 ms.
      jsum += rtt > prev ? rtt - prev : prev - rtt;
      ++jn;
    }
    prev = rtt;
    cur = rtt;
    hasPrev = true;
  }
  // The tally does not look at `isLost`: `answered` counts results with a valid address and can
  // differ from the number of RTTs.
  if (address == nullptr || !address->valid()) return;
  ++answered;
  // Shortcut for a responder that repeats; `lastIdx` and `lastIP` already point to it.
  if (!resp.empty() && SameAddr(resp[lastIdx].first, *address)) {
    ++resp[lastIdx].second;
    return;
  }
  size_t idx = resp.size();
  if (!respIndex.empty()) {
    auto it = respIndex.find(*address);
    if (it != respIndex.end()) idx = it->second;
  } else {
    for (size_t i = 0; i < resp.size(); ++i) {
      if (SameAddr(resp[i].first, *address)) {
        idx = i;
        break;
      }
    }
  }
  if (idx == resp.size()) {
    resp.emplace_back(*address, 0);
    if (!respIndex.empty()) {
      respIndex.emplace(*address, idx);
    } else if (resp.size() > kRespIndexFrom) {
      // The ninth address puts all nine into the index at once. From then on each new address must
      // go into both containers, or the lookup above would miss it.
      for (size_t i = 0; i < resp.size(); ++i) respIndex.emplace(resp[i].first, i);
    }
  }
  ++resp[idx].second;
  lastIdx = idx;
  lastIP = *address;
}

model::Hop totalsHop(const hopTotals& t, int ttl) {
  model::Hop h;
  h.TTL = ttl;
  h.Count = t.count;
  h.Lost = t.lost;
  h.Cur = -1;
  if (t.count > 0) {
    h.PL = model::RoundHalfAway(static_cast<double>(t.lost) / static_cast<double>(t.count) * 100, 2);
  }
  if (t.answered > 0) {
    h.Avg = model::RoundHalfAway(
        static_cast<double>(t.sumUs) / static_cast<double>(t.answered) / 1000, 3);
    h.Cur = t.curUs < 0 ? -1 : static_cast<double>(t.curUs) / 1000;
  }
  // `Cur` has three cases: 0 without any probe, -1 when the newest was lost or none answered,
  // otherwise the newest RTT.
  if (t.count == 0) h.Cur = 0;
  return h;
}

model::Hop acc::hop(int ttl) {
  // `vals.size()` and not the member `answered`, which counts addresses: the average must divide
  // by the number of RTTs summed.
  model::Hop h = totalsHop(
      {.count = count, .lost = lost, .answered = static_cast<int64_t>(vals.size()), .sumUs = sum, .curUs = cur},
      ttl);
  if (!vals.empty()) {
    size_t k = vals.size();
    h.Min = Ms(min);
    h.Max = Ms(max);
    // Nearest-rank percentiles by selection: the same values a full sort
    // would give, in linear time (windows hold tens of thousands of RTTs).
    auto [p50, p95] = SelectTwoRanks(vals, max, NearestRank(0.5, k), NearestRank(0.95, k));
    h.P50 = Ms(p50);
    h.P95 = Ms(p95);
    if (jn > 0) {
      h.Jitter =
          model::RoundHalfAway(static_cast<double>(jsum) / static_cast<double>(jn) / 1000, 3);
    }
    // Uses the rounded figures set above, so it has to come after them.
    h.MOS = MOS(h.Avg, h.Jitter, h.PL);
  }
  if (!resp.empty()) {
    // Most answers wins; on a tie the newest answering address, else the
    // first seen of the tied ones.
    size_t best = 0;
    for (size_t i = 1; i < resp.size(); ++i) {
      if (resp[i].second > resp[best].second) best = i;
    }
    // With A and B at 3 answers each, the loop picks A, seen first; if B answered last, B takes
    // its place.
    if (resp[lastIdx].second == resp[best].second) best = lastIdx;
    h.IP = resp[best].first.ToString();
    if (resp.size() > 1) {
      h.Others.reserve(resp.size() - 1);
      for (size_t i = 0; i < resp.size(); ++i) {
        if (i == best) continue;
        double share = model::RoundHalfAway(
            static_cast<double>(resp[i].second) / static_cast<double>(answered), 3);
        h.Others.push_back({resp[i].first.ToString(), share});
      }
      // Rounded shares are often equal, so the address text breaks ties and keeps the order
      // independent of arrival.
      std::sort(h.Others.begin(), h.Others.end(),
                [](const model::Responder& a, const model::Responder& b) {
                  return a.Share != b.Share ? a.Share > b.Share : a.IP < b.IP;
                });
    }
  }
  return h;
}

}  // namespace tarnd::core

#include "core/stats/hop_acc.h"

#include <algorithm>
#include <cmath>

#include "core/stats/stat_funcs.h"

namespace tarnd::core {
namespace {

constexpr size_t kRespIndexFrom = 8;  // addresses before the hash index is built

// Index (0-based) of the nearest-rank percentile `q` of `k` sorted values.
size_t NearestRank(double q, size_t k) {
  double rank = std::ceil(q * static_cast<double>(k));
  if (!(rank >= 1)) rank = 1;
  if (rank > static_cast<double>(k)) rank = static_cast<double>(k);
  return static_cast<size_t>(rank) - 1;
}

}  // namespace

void acc::add(bool isLost, const IpAddr* address, double rtt_ms) {
  ++count;
  if (isLost) {
    ++lost;
    hasPrev = false;
    cur = -1;
  } else {
    if (vals.empty()) {
      min = max = rtt_ms;
    } else {
      min = std::min(min, rtt_ms);
      max = std::max(max, rtt_ms);
    }
    sum += rtt_ms;
    vals.push_back(rtt_ms);
    if (hasPrev) {
      jsum += std::abs(rtt_ms - prev);
      ++jn;
    }
    prev = cur = rtt_ms;
    hasPrev = true;
  }
  if (address == nullptr || !address->valid()) return;
  ++answered;
  if (!resp.empty() && resp[lastIdx].first == *address) {
    ++resp[lastIdx].second;
    return;
  }
  size_t idx = resp.size();
  if (!respIndex.empty()) {
    auto it = respIndex.find(*address);
    if (it != respIndex.end()) idx = it->second;
  } else {
    for (size_t i = 0; i < resp.size(); ++i) {
      if (resp[i].first == *address) {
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
      for (size_t i = 0; i < resp.size(); ++i) respIndex.emplace(resp[i].first, i);
    }
  }
  ++resp[idx].second;
  lastIdx = idx;
  lastIP = *address;
}

model::Hop acc::hop(int ttl) {
  model::Hop h;
  h.TTL = ttl;
  h.Count = count;
  h.Lost = lost;
  h.Cur = -1;
  if (count > 0) h.PL = model::RoundHalfAway(static_cast<double>(lost) / static_cast<double>(count) * 100, 2);
  if (!vals.empty()) {
    size_t k = vals.size();
    h.Avg = model::RoundHalfAway(sum / static_cast<double>(k), 3);
    h.Min = model::RoundHalfAway(min, 3);
    h.Max = model::RoundHalfAway(max, 3);
    // Nearest-rank percentiles by selection: the same values a full sort
    // would give, in linear time (windows hold tens of thousands of RTTs).
    size_t i95 = NearestRank(0.95, k);
    size_t i50 = NearestRank(0.5, k);
    std::nth_element(vals.begin(), vals.begin() + static_cast<std::ptrdiff_t>(i95), vals.end());
    h.P95 = model::RoundHalfAway(vals[i95], 3);
    if (i50 < i95) {
      std::nth_element(vals.begin(), vals.begin() + static_cast<std::ptrdiff_t>(i50),
                       vals.begin() + static_cast<std::ptrdiff_t>(i95));
    }
    h.P50 = model::RoundHalfAway(vals[i50], 3);
    if (jn > 0) h.Jitter = model::RoundHalfAway(jsum / static_cast<double>(jn), 3);
    h.MOS = MOS(h.Avg, h.Jitter, h.PL);
    h.Cur = cur < 0 ? -1 : model::RoundHalfAway(cur, 3);
  }
  if (!resp.empty()) {
    // Most answers wins; on a tie the newest answering address, else the
    // first seen of the tied ones.
    size_t best = 0;
    for (size_t i = 1; i < resp.size(); ++i) {
      if (resp[i].second > resp[best].second) best = i;
    }
    if (resp[lastIdx].second == resp[best].second) best = lastIdx;
    h.IP = resp[best].first.ToString();
    if (resp.size() > 1) {
      h.Others.reserve(resp.size() - 1);
      for (size_t i = 0; i < resp.size(); ++i) {
        if (i == best) continue;
        double share =
            model::RoundHalfAway(static_cast<double>(resp[i].second) / static_cast<double>(answered), 3);
        h.Others.push_back({resp[i].first.ToString(), share});
      }
      std::sort(h.Others.begin(), h.Others.end(),
                [](const model::Responder& a, const model::Responder& b) {
                  return a.Share != b.Share ? a.Share > b.Share : a.IP < b.IP;
                });
    }
  }
  if (count == 0) h.Cur = 0;
  return h;
}

}  // namespace tarnd::core

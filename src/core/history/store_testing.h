// Builders shared by the store, ring, aggregator and query tests and the
// history benchmarks.
#pragma once

#include <malloc.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/history/sample.h"

namespace tarnd::core::testing {

// 2026-01-01T00:00:00Z in Unix ms.
inline constexpr int64_t kJan1 = 1'767'225'600'000;
inline constexpr int64_t kHourMs = 3'600'000;
inline constexpr int64_t kMinMs = 60'000;

// A round at `t` over `hops` hops, the last being the destination; hop i
// answers in rtt × i µs, with rtt 0 making every hop lost.
inline csample Round(int64_t t, int hops = 3, uint32_t rtt = 1000, int32_t route = 1) {
  csample cs;
  cs.t = t;
  cs.route = route;
  for (int i = 1; i <= hops; ++i) {
    chop h;
    h.ttl = static_cast<uint8_t>(i);
    h.kind = 1;
    if (rtt == 0) {
      h.fl = kHopLost;
    } else {
      h.rtt = rtt * static_cast<uint32_t>(i);
    }
    if (i == hops) h.fl |= kHopDst;
    cs.hops.push_back(h);
  }
  return cs;
}

// A round at `t` of a `hops`-hop path along route 1, the last hop the
// destination, as a benchmark feeds it: hop i answers in about
// 0.8 + 2.5 × i ms with up to 3 ms of jitter and is lost once in 50.
inline csample RandomRound(int64_t t, int hops, std::mt19937& rng) {
  csample s;
  s.t = t;
  s.route = 1;
  for (int ttl = 1; ttl <= hops; ++ttl) {
    chop h{.ttl = static_cast<uint8_t>(ttl), .fl = 0, .kind = 1, .code = 0, .rtt = 0};
    if (ttl == hops) {
      h.fl = kHopDst;
      h.kind = 2;
    }
    if (rng() % 50 == 0) {
      h.fl |= kHopLost;
    } else {
      h.rtt = static_cast<uint32_t>(800 + ttl * 2500 + rng() % 3000);
    }
    s.hops.push_back(h);
  }
  return s;
}

// The load the history benchmarks model: 1,000 targets on a 6-hop path,
// probed every 2.5 s from 2026-01-01.
namespace bench {
inline constexpr int kTargets = 1000;
inline constexpr int kHops = 6;
inline constexpr int64_t kIntervalMs = 2500;
inline constexpr int64_t kStart = kJan1;
}  // namespace bench

// Heap bytes in use, as glibc counts them. Signed: a stretch of a benchmark
// may free what an earlier one allocated.
inline int64_t HeapInUse() { return static_cast<int64_t>(mallinfo2().uordblks); }

// A LogFunc that keeps every line.
struct LogSink {
  std::vector<std::string> lines;
  LogFunc func() {
    return [this](LogLevel, std::string_view text) { lines.emplace_back(text); };
  }
  size_t count(std::string_view part) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
};

}  // namespace tarnd::core::testing

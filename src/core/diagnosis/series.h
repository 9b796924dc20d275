// The diagnosis' view of recorded rounds: compact per-series values (the
// destination, one TTL, or the direct pings of one TTL), fixed-width time
// buckets over them, and the percentile estimate that mixes raw values with
// rollup summaries.
//
// A window can hold 400,000 rounds of 30 hops, so series keep 32-bit RTTs,
// a round index into one shared list of round times and a small per-series
// address index instead of times and addresses per entry. Pure values; not
// thread-safe to mutate, safe to read concurrently.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/ip_addr.h"

namespace tarnd::core {

struct rtot;

// One rollup record of one series reduced to what describes its
// distribution: answered rounds and the order statistics (ms).
struct rdist {
  int32_t ans = 0;
  float min = 0, p50 = 0, p95 = 0, max = 0;
};

// One time series. Entry i happened at round `ri[i]` of the shared times.
struct dseries {
  explicit dseries(const std::vector<int64_t>* times) : times_(times) {}

  std::vector<uint32_t> ri;  // round index per entry
  std::vector<float> v;      // RTT in ms, NaN for a lost probe
  std::vector<uint16_t> ai;  // index into addrs per entry; 0 = no address
  std::vector<IpAddr> addrs{IpAddr()};  // addrs[0] is the zero address
  std::vector<int64_t> counts{0};       // answers per address (raw and rollup)
  bool mpls = false;
  std::unique_ptr<dseries> direct;  // direct pings to this hop, if any
  const rtot* roll = nullptr;       // rollup totals, if rollups were read
  int64_t answered = 0;             // non-NaN values in v

  size_t size() const { return v.size(); }
  int64_t t(size_t i) const { return (*times_)[ri[i]]; }
  const IpAddr& ip(size_t i) const { return addrs[ai[i]]; }
  const std::vector<int64_t>& times() const { return *times_; }

  // Appends one entry; `ip` may be null or invalid (no address).
  void add(uint32_t round, float rtt, const IpAddr* ip);
  // Adds `n` answers from `ip` to the per-address counts.
  void countIP(const IpAddr& ip, int64_t n);
  // The index of `ip` in addrs, added when new (at most 65,535 addresses;
  // beyond that 0).
  uint16_t indexOf(const IpAddr& ip);

  int64_t answeredAll() const;  // answered plus the rollup answers
  int64_t total() const;        // entries plus the rollup probes
  // The address with the most answers, ties to the smaller; the zero
  // address when none.
  IpAddr mainIP() const;
  // The answered values in entry order.
  std::vector<float> values() const;

 private:
  const std::vector<int64_t>* times_;
  uint16_t last_ = 0;  // the index found last, tried first
};

// One time bucket of one series, [start, end) in ms. A raw bucket holds the
// entries [lo, hi) of its series; a rollup bucket (res > 0) the records
// [lo, hi) of the destination's rollup records, and no jitter.
struct bstat {
  int64_t start = 0, end = 0;
  int64_t n = 0, lost = 0, ans = 0;
  double sum = 0, mean = 0, p50 = 0, p95 = 0, jitter = 0;
  int64_t res = 0;  // rollup resolution in seconds; 0 for a raw bucket
  uint32_t lo = 0, hi = 0;
};

// Buckets [start + i × width, start + (i + 1) × width) for i < count over
// the series; entries outside are ignored. p50 and p95 are nearest-rank.
std::vector<bstat> bucketize(const dseries& s, int64_t start, int64_t width, int64_t count);

// The answered values of a raw bucket of `s`, in round order.
std::vector<float> bucketValues(const dseries& s, const bstat& b);

// Over consecutive pairs of numbers: (pairs, sum of |v[i] − v[i−1]|).
std::pair<int64_t, double> jitterSum(std::span<const float> values);

// The q-quantile (0 < q < 1) of raw values mixed with rollup records. Each
// raw value weighs one; each record stands for its answered rounds spread
// over a piecewise-linear distribution through its minimum (0), median
// (0.5), 95th percentile (0.95) and maximum (1). The result is where the
// mixture's cumulative weight first reaches q of the total. Taking the
// percentile of the records' own percentiles instead would rank a tail of
// tails (a q of 0.95 then lands near the 99th percentile). Without records
// this is the nearest-rank quantile of the values; 0 for no data.
double quantileOf(std::span<const float> values, std::span<const rdist> records, double q);

}  // namespace tarnd::core

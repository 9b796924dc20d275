// Rollup summaries in the diagnosis: the older stretch of a window served
// by one-minute, fifteen-minute or one-hour records, turned into the shapes
// the analysis uses for raw rounds (buckets on one grid, running totals per
// series, compact destination records) and the queries later steps ask of
// that stretch.
//
// A record has no single round times, so everything here works at the
// resolution of whole records. Pure functions over the snapshot's parts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/ip_addr.h"
#include "core/diagnosis/series.h"
#include "core/history/agg.h"
#include "core/history/tsnap.h"
#include "core/stats/trace_stats.h"
#include "model/diagnosis.h"

namespace tarnd::core {

// Running totals over every rollup record of one series (ms).
struct rtot {
  int64_t n = 0, lost = 0, ans = 0;
  double sum = 0, min = 0, max = 0, jsum = 0;
  int64_t jn = 0;
  int64_t outN = 0, outL = 0;  // probes and losses inside rollup outages
  std::map<IpAddr, int64_t> ips;  // answers per responding address (hops)

  void add(const aggHopRec& e);
};

// One destination rollup record in compact form.
struct drec {
  int64_t start = 0;  // ms
  int32_t ans = 0;
  int32_t jn = 0;
  float min = 0, p50 = 0, p95 = 0, max = 0;  // ms; set when ans > 0
  float jsum = 0;  // ms

  rdist dist() const { return {ans, min, p50, p95, max}; }
};

// One bucket of the rollup section of the grid.
struct rbucket {
  int64_t start = 0, end = 0;  // ms
  int64_t res = 0;             // seconds
  int32_t route = 0;           // route of the last record folded in
  uint32_t lo = 0, hi = 0;     // its records in rollupData::dest
  int64_t outN = 0, outL = 0;  // destination probes and losses inside rollup outages
};

// How one part was cut into buckets.
struct partGrid {
  int64_t from = 0, to = 0;  // ms
  int64_t wp = 0;            // bucket width, ms
  int64_t base = 0;          // index of the part's first bucket
};

struct rollupData {
  std::vector<model::SummaryPart> parts;  // parts that counted a round
  std::vector<partGrid> grids;
  std::vector<rbucket> buckets;
  std::vector<bstat> destB;
  std::map<int, std::vector<bstat>> hopB;  // aligned with buckets
  std::vector<drec> dest;                  // time order
  std::map<int, rtot> tot;                 // key 0: the destination
  std::map<int, std::vector<rdist>> recs;  // per TTL (0: destination), time order
  int64_t first = -1;  // ms of the first record read
  int64_t end = 0;     // end (ms) of the last record read

  // Estimated answered rounds slower than x ms in rollup bucket `i`.
  int64_t slowAtLeast(size_t i, double x) const;
  // The bucket index of a record starting at t (ms), or -1.
  int64_t bucketAt(int64_t t) const;
};

// Reads every part once and builds the rollup section for a window of
// [from, to) whose raw buckets are `rawWidth` ms wide. Destination TTL votes
// of the records are added to `votes`. nullopt when no part held a record.
std::optional<rollupData> readRollups(std::span<const rollupPart> parts, const RouteLookup& routes,
                                      int64_t rawWidth, std::map<int, int64_t>& votes);

// The weighted median (q 0.5) of the destination records' medians, walking
// from the first record starting at or after t (one earlier for step −1) in
// the direction of step until 20 rounds are collected; NaN when the records
// run out with fewer than 5.
double rollupMedianAround(const rollupData& rd, int64_t t, int step);

// The end of the rollup section as "7 Mar 14:05" (the year too when the
// window spans years); empty without rollup parts.
std::string rawSince(const rollupData* rd, bool years);

}  // namespace tarnd::core

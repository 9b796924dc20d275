// The group diagnosis of 50 targets over 24 hours, as "diagnose.group" does
// it: every member's window loaded from its day files and diagnosed on up
// to 8 threads, then the group verdict over them all. The members read one
// day of rounds at 2.5 s over 15 hops (loss from hop 8 in one hour of ten),
// each under its own destination behind a shared first half of the path.
// Also the group step alone over those 50 diagnoses.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/parallel.h"
#include "core/diagnosis/diag_testing.h"
#include "core/diagnosis/diagnose.h"
#include "core/diagnosis/export_data.h"
#include "core/groupdiag/group_diagnose.h"

namespace {

using namespace tarnd;
using namespace tarnd::core;

constexpr int64_t kStart = 1767225600000;  // 2026-01-01T00:00:00Z
constexpr int64_t kDay = 86'400'000;
constexpr int kHops = 15;
constexpr size_t kMembers = 50;

struct Day {
  std::filesystem::path dir;
  std::unique_ptr<testing::StoredTarget> tg;
  int64_t end = kStart + kDay;

  Day() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnd-gbench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    tg = std::make_unique<testing::StoredTarget>(dir.string() + "/t", kHops, 2500);
    uint32_t i = 0;
    for (int64_t t = kStart; t < end; t += 2500, ++i) {
      tg->Record(testing::PathRound(t, kHops, [&](int ttl) {
        if ((i / 1440) % 10 == 3 && ttl >= 8 && i % 5 == 0) return 0u;
        return (i * 7 + static_cast<uint32_t>(ttl)) % 53 == 0 ? 0u : 800u * ttl + i % 900;
      }));
    }
    tg->Flush(end / 1000);
  }
  ~Day() { std::filesystem::remove_all(dir); }
};

Day& TheDay() {
  static Day day;
  return day;
}

// Member i's route: the first 8 hops shared, the rest its own; the loss
// from hop 8 is then one shared problem.
groupRoute RouteOf(size_t i) {
  groupRoute r{.rounds = kDay / 2500};
  for (int ttl = 1; ttl < kHops; ++ttl) {
    // The shared hops are the recorded route's own addresses (10.66.0.ttl).
    std::string ip = ttl <= 8 ? fmt::format("10.66.0.{}", ttl) : fmt::format("10.{}.{}.1", 100 + i, ttl);
    r.hops.push_back({.ttl = ttl, .ip = *IpAddr::Parse(ip), .name = "", .asn = ttl <= 8 ? 64500 : 64600 + int64_t(i), .asName = ""});
  }
  return r;
}

groupInput Diagnosed(size_t workers) {
  Day& day = TheDay();
  groupInput in;
  in.from = FromUnixMillis(day.end - kDay);
  in.to = FromUnixMillis(day.end);
  in.members.resize(kMembers);
  ForEachParallel(kMembers, workers, [&](size_t i) {
    exportData d = loadExportData(day.tg->Snap(day.end), day.end - kDay, day.end, true);
    diagInput din = day.tg->Input(d);
    Expected<model::Diagnosis> dg = diagnose(din);
    if (!dg) std::abort();
    in.members[i] = groupMember{.id = fmt::format("t{:012}", i), .label = fmt::format("dest-{}.example", i),
                                .diag = std::move(*dg), .routes = {RouteOf(i)}};
  });
  return in;
}

void BM_GroupDiagnosis50Day(benchmark::State& state) {
  const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  TheDay();
  std::string verdict;
  for (auto _ : state) {
    model::GroupDiagnosis g = diagnoseGroup(Diagnosed(workers));
    verdict = g.Verdict;
    benchmark::DoNotOptimize(g);
  }
  state.SetLabel(fmt::format("{} ({} workers)", verdict, workers));
}
BENCHMARK(BM_GroupDiagnosis50Day)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_GroupStepOnly50(benchmark::State& state) {
  static groupInput in = Diagnosed(8);
  for (auto _ : state) {
    model::GroupDiagnosis g = diagnoseGroup(in);
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_GroupStepOnly50)->Unit(benchmark::kMillisecond);

}  // namespace

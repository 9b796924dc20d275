// The diagnosis' input stage over real files: loading one target's window
// (raw day files, rollups before the oldest raw day) and turning it into
// series, buckets and the destination's statistics.
//   day:   24 hours at 2.5 s, 15 hops (34,560 raw rounds)
//   week:  7 days at 2.5 s, 15 hops, raw rounds kept for the last day only
//   worst: 400,000 raw rounds of 30 hops at 1 s
// and the analysis proper of the day, from the loaded series to the
// incidents and the suspect hop (loss from hop 8 on in one hour of ten),
// alone and as the whole diagnosis with its verdict and texts; and the
// HTML connection report of the day and of the week.
// The counter "peakMB" is the growth of the process's peak resident memory
// during one iteration (peak reset before it through /proc/self/clear_refs).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/diagnosis/dctx.h"
#include "core/diagnosis/diag_testing.h"
#include "core/diagnosis/export_data.h"
#include "core/report/report.h"

namespace {

using namespace tarnd;
using namespace tarnd::core;

constexpr int64_t kStart = 1767225600000;  // 2026-01-01T00:00:00Z
constexpr int64_t kDay = 86'400'000;

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnd-dbench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~BenchDir() { std::filesystem::remove_all(path_); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// kB of the process's peak resident memory (VmHWM).
int64_t PeakKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A target whose history covers [kStart, end): raw rounds kept from
// `rawFrom`, rollups for all of it when `rollups`.
struct History {
  BenchDir dir;
  std::unique_ptr<testing::StoredTarget> tg;
  int64_t end;

  History(int hops, int64_t intervalMs, int64_t rounds, int64_t rawDays, bool rollups,
          bool incidents = false) {
    tg = std::make_unique<testing::StoredTarget>(dir.path() + "/t", hops, intervalMs);
    end = kStart + rounds * intervalMs;
    uint32_t i = 0;
    for (int64_t t = kStart; t < end; t += intervalMs, ++i) {
      csample cs = testing::PathRound(t, hops, [&](int ttl) {
        if (incidents && (i / 1440) % 10 == 3 && ttl >= 8 && i % 5 == 0) return 0u;
        return (i * 7 + static_cast<uint32_t>(ttl)) % 53 == 0 ? 0u : 800u * ttl + i % 900;
      });
      if (rollups) {
        tg->Record(cs);
      } else {
        tg->store().appendSample(cs);
      }
    }
    tg->Flush(end / 1000);
    if (rawDays > 0) tg->store().retention(end, rawDays, 3650, 3650);
  }
};

void Run(benchmark::State& state, History& h, int64_t from) {
  int64_t peak = 0;
  size_t buckets = 0;
  for (auto _ : state) {
    ResetPeak();
    int64_t before = PeakKB();
    exportData d = loadExportData(h.tg->Snap(h.end), from, h.end, true);
    diagInput in = h.tg->Input(d);
    dctx c(in);
    c.buildSeries();
    c.setupBuckets();
    model::Hop dest = c.destStats();
    benchmark::DoNotOptimize(dest);
    buckets = c.destB.size();
    peak = std::max(peak, PeakKB() - before);
  }
  state.counters["peakMB"] = static_cast<double>(peak) / 1024;
  state.counters["buckets"] = static_cast<double>(buckets);
}

void BM_DiagnosisInputDay(benchmark::State& state) {
  static History h(15, 2500, kDay / 2500, 0, false);
  Run(state, h, h.end - kDay);
}
BENCHMARK(BM_DiagnosisInputDay)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DiagnosisInputWeekRollups(benchmark::State& state) {
  static History h(15, 2500, 7 * kDay / 2500, 1, true);
  Run(state, h, h.end - 7 * kDay);
}
BENCHMARK(BM_DiagnosisInputWeekRollups)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DiagnosisInputWorst(benchmark::State& state) {
  static History h(30, 1000, static_cast<int64_t>(kMaxWindowRounds), 0, false);
  Run(state, h, kStart);
}
BENCHMARK(BM_DiagnosisInputWorst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The day loaded once; every iteration analyses it from scratch.
struct LoadedDay {
  History h{15, 2500, kDay / 2500, 0, false, true};
  exportData d = loadExportData(h.tg->Snap(h.end), h.end - kDay, h.end, true);
  diagInput in = h.tg->Input(d);
};

void BM_DiagnosisAnalysisDay(benchmark::State& state) {
  static LoadedDay day;
  int suspect = 0;
  size_t incidents = 0;
  for (auto _ : state) {
    dctx c(day.in);
    c.buildSeries();
    c.tagSilent();
    c.analyse();
    suspectResult r = c.suspectSearch();
    suspect = r.M;
    incidents = c.incs.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["suspect"] = suspect;
  state.counters["incidents"] = static_cast<double>(incidents);
}
BENCHMARK(BM_DiagnosisAnalysisDay)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DiagnoseDay(benchmark::State& state) {
  static LoadedDay day;
  std::string verdict;
  for (auto _ : state) {
    auto dg = diagnose(day.in);
    verdict = dg ? dg->Verdict : "error";
    benchmark::DoNotOptimize(dg);
  }
  state.SetLabel(verdict);
}
BENCHMARK(BM_DiagnoseDay)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole HTML connection report of a window as the engine makes it:
// loading, the diagnosis, the hop tables, the timelines and the document.
void RunReport(benchmark::State& state, History& h, int64_t from) {
  size_t bytes = 0;
  std::string verdict;
  for (auto _ : state) {
    exportData d = loadExportData(h.tg->Snap(h.end), from, h.end, true);
    reportInput in;
    in.d = &d;
    in.diag = h.tg->Input(d);
    in.version = "bench";
    in.mode = "cli";
    in.generated = FromUnixMillis(h.end);
    Expected<reportData> r = makeReportData(std::move(in));
    if (!r) std::abort();
    std::string doc = html(*r);
    bytes = doc.size();
    verdict = r->dg.Verdict;
    benchmark::DoNotOptimize(doc.data());
  }
  state.counters["KiB"] = static_cast<double>(bytes) / 1024;
  state.SetLabel(verdict);
}

void BM_ReportHtmlDay(benchmark::State& state) {
  static History h(15, 2500, kDay / 2500, 0, false, true);
  RunReport(state, h, h.end - kDay);
}
BENCHMARK(BM_ReportHtmlDay)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReportHtmlWeekRollups(benchmark::State& state) {
  static History h(15, 2500, 7 * kDay / 2500, 1, true, true);
  RunReport(state, h, h.end - 7 * kDay);
}
BENCHMARK(BM_ReportHtmlWeekRollups)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The NDJSON recording of the largest window (400,000 rounds of 15 hops):
// writing it from the stored rounds, and reading it back (plain and gzip).
#include <benchmark/benchmark.h>

#include <memory>

#include "core/diagnosis/diag_testing.h"
#include "core/export/export_formats.h"
#include "core/recording/recording.h"
#include "core/testing/gzip.h"

namespace {

using namespace tarnd::core;

// The object points into itself: the route lookup captures this and src.data holds the address of
// d, so an instance must stay at one address and must not be copied or moved.
struct BigWindow {
  std::shared_ptr<tsnap> snap = std::make_shared<tsnap>();
  route rt = testing::PathRoute(15);
  exportData d;
  exportSource src;

  BigWindow() {
    snap->t.ID = "t000000000001";
    snap->t.Address = "10.66.0.15";
    snap->t.IntervalMs = 2500;
    snap->dst = rt.dst;
    // Only id 1 resolves; every other id yields null.
    snap->routes = [this](int32_t id) -> const route* { return id == 1 ? &rt : nullptr; };
    const int64_t t0 = 1'700'000'000'000;
    d.rounds.reserve(kMaxWindowRounds);
    for (size_t i = 0; i < kMaxWindowRounds; ++i) {
      d.rounds.push_back(testing::PathRound(t0 + static_cast<int64_t>(i) * 2500, 15, [i](int ttl) {
        // At most one hop per round gets 0, the one whose TTL equals i % 97: round 98 gives 0 at
        // hop 1 and 2000 + 98 = 2098 at hop 2.
        return i % 97 == static_cast<size_t>(ttl) ? 0u : static_cast<uint32_t>(1000 * ttl + i % 500);
      }));
    }
    d.snap = snap;
    d.from = t0;
    // One interval past the last round, which starts at d.to - 2500.
    d.to = t0 + static_cast<int64_t>(kMaxWindowRounds) * 2500;
    src.data = &d;
    src.version = "bench";
  }
};

const BigWindow& Window() {
  // Built once on first use and never deleted, so the references handed out stay valid until the
  // process exits.
  static const BigWindow* w = new BigWindow();
  return *w;
}

void BM_NdjsonExport400k(benchmark::State& state) {
  const BigWindow& w = Window();
  for (auto _ : state) {
    // The argument picks the variant: 0 writes plain text, 1 gzip.
    auto f = makeExport(w.src, "ndjson", state.range(0) != 0);
    benchmark::DoNotOptimize(f->data.data());
    state.counters["MiB"] = static_cast<double>(f->data.size()) / (1 << 20);
  }
}
BENCHMARK(BM_NdjsonExport400k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ReadRecording400k(benchmark::State& state) {
  // Initialised before the loop, so the export stays out of the measured time.
  static const std::string text = makeExport(Window().src, "ndjson", false)->data;
  for (auto _ : state) {
    auto rec = ReadRecording(text);
    benchmark::DoNotOptimize(rec->Rounds());
  }
}
BENCHMARK(BM_ReadRecording400k)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same recording gzipped, as a user would send it.
void BM_ReadRecordingGzip400k(benchmark::State& state) {
  static const std::string gz = testing::Gzip(makeExport(Window().src, "ndjson", false)->data, 1);
  for (auto _ : state) {
    auto rec = ReadRecording(gz);
    benchmark::DoNotOptimize(rec->Rounds());
    state.counters["gzMiB"] = static_cast<double>(gz.size()) / (1 << 20);
  }
}
BENCHMARK(BM_ReadRecordingGzip400k)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

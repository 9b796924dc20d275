// Engine figures: adding many targets, saving and loading a large state
// file, and the CPU an idle engine uses with many paused targets.
#include <sys/resource.h>

#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/engine/engine.h"
#include "core/state/state_file.h"

namespace tarnd::core {
namespace {

std::string TempFolder() {
  char tmpl[] = "/tmp/tarnd-bench-XXXXXX";
  return ::mkdtemp(tmpl);
}

Options QuietOptions(const std::string& dir = "") {
  Options o;
  o.Dir = dir;
  o.Async = [](std::function<void()>) {};  // no lookups: every target is an IP
  return o;
}

std::string Addr(int i) { return fmt::format("10.66.{}.{}", (i / 250) % 250, i % 250 + 1); }

void BM_AddTargets(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto e = std::move(*Engine::New(QuietOptions()));
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) {
      benchmark::DoNotOptimize(e->AddTarget(AddParams{.Address = Addr(i)}));
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AddTargets)->Arg(10'000)->Unit(benchmark::kMillisecond);

Persisted BigState(int n) {
  Persisted st = BuiltinState();
  for (int i = 0; i < n; ++i) {
    model::Target t;
    t.ID = fmt::format("t{:012x}", i);
    t.Address = Addr(i);
    t.Label = fmt::format("target number {}", i);
    t.Family = "4";
    t.IntervalMs = 2500;
    t.ConfigID = "default";
    t.Keep = "keep";
    t.ResolvedIP = t.Address;
    st.Targets.push_back(t);
  }
  return st;
}

void BM_SaveState(benchmark::State& state) {
  std::string dir = TempFolder();
  Persisted st = BigState(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!SaveStateFile(dir, st)) state.SkipWithError("save failed");
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(dir + "/state.json"));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveState)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_LoadState(benchmark::State& state) {
  std::string dir = TempFolder();
  if (!SaveStateFile(dir, BigState(static_cast<int>(state.range(0))))) state.SkipWithError("save");
  for (auto _ : state) {
    LoadedState got = LoadStateFile(dir, WallTime{}, {});
    benchmark::DoNotOptimize(got);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadState)->Arg(10'000)->Unit(benchmark::kMillisecond);

// A new engine on a data folder holding `n` targets: loading, normalising
// and building every target's runtime state.
void BM_NewEngineWithState(benchmark::State& state) {
  std::string dir = TempFolder();
  if (!SaveStateFile(dir, BigState(static_cast<int>(state.range(0))))) state.SkipWithError("save");
  for (auto _ : state) {
    auto e = Engine::New(QuietOptions(dir));
    benchmark::DoNotOptimize(e);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_NewEngineWithState)->Arg(10'000)->Unit(benchmark::kMillisecond);

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Process CPU of a running engine with 1,000 paused targets over 3 s of
// wall time, as a share of one core ("cpu_pct").
void BM_IdleEngine(benchmark::State& state) {
  std::string dir = TempFolder();
  auto e = std::move(*Engine::New(QuietOptions(dir)));
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    auto t = e->AddTarget(AddParams{.Address = Addr(i), .Paused = true});
    if (t) ids.push_back(t->ID);
  }
  Context ctx = Context::Background().WithCancel();
  if (!e->Start(ctx)) state.SkipWithError("start");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double pct = 0;
  for (auto _ : state) {
    double c0 = CpuSeconds();
    auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    pct = (CpuSeconds() - c0) / wall * 100;
  }
  state.counters["cpu_pct"] = pct;
  ctx.Cancel();
  e->Wait(std::chrono::seconds(30));
  e.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IdleEngine)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tarnd::core

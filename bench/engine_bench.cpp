// Engine figures: adding many targets, saving and loading a large state
// file, the CPU an idle engine uses with many paused targets, starting an
// engine whose targets hold a month of history, and the once-a-second tick
// and target list of an engine whose targets hold 10 minutes of rounds.
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/engine/engine.h"
#include "core/engine/engine_test_util.h"
#include "core/history/tstore.h"
#include "core/state/state_file.h"
#include "core/testing/fake_prober.h"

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

// Adds with a data folder: each add returns once the state file holds it, so
// the figure is the cost of that save; concurrent adders share writes.
void BM_AddTargetsSaved(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = TempFolder();
    auto e = std::move(*Engine::New(QuietOptions(dir)));
    state.ResumeTiming();
    std::vector<std::thread> adders;
    for (int t = 0; t < threads; ++t) {
      adders.emplace_back([&, t] {
        for (int i = t; i < n; i += threads) {
          benchmark::DoNotOptimize(e->AddTarget(AddParams{.Address = Addr(i)}));
        }
      });
    }
    for (std::thread& a : adders) a.join();
    state.PauseTiming();
    e.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AddTargetsSaved)
    ->Args({1000, 1})
    ->Args({1000, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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

// ----- Start-up with history.
//
// 100 targets, each with 30 days of history as a running engine leaves it:
// one-minute, fifteen-minute and one-hour rollups over the whole 30 days,
// raw rounds every 2.5 s (the default interval) over the last 2 days, a
// 9-hop path (8 routers and the destination) in routes.bin, a few route
// changes and comments. The clock of the engine is fixed at the moment the
// data ends, late in a UTC day, so the day's raw file is nearly full. The
// folder is generated once and reused (it takes a while and about 1.6 GB).

constexpr int kHistTargets = 100;
constexpr int kHistDays = 30;
constexpr int kHistRawDays = 2;
constexpr int64_t kHistIntervalMs = 2500;
constexpr int kHistHops = 9;
// 2026-01-31T22:30:00Z.
constexpr int64_t kHistNowMs = 1'769'898'600'000;
const char* kHistDir = "/tmp/tarnd-bench-history-v1";

class FixedClock final : public Clock {
 public:
  explicit FixedClock(WallTime t) : t_(t) {}
  WallTime Now() const override { return t_; }

 private:
  WallTime t_;
};

uint32_t Jiggle(uint64_t x) {  // deterministic noise, 0..4095
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<uint32_t>(x & 4095);
}

csample HistRound(int64_t t, int target) {
  csample cs;
  cs.t = t;
  cs.route = 1;
  for (int i = 1; i <= kHistHops; ++i) {
    chop h;
    h.ttl = static_cast<uint8_t>(i);
    uint32_t n = Jiggle(static_cast<uint64_t>(t) * 31 + static_cast<uint64_t>(i * 7 + target));
    if (n < 20) {
      h.fl = kHopLost;
    } else {
      h.kind = i == kHistHops ? 2 : 1;
      h.rtt = 1000 + 2500 * static_cast<uint32_t>(i) + n;
    }
    if (i == kHistHops) h.fl |= kHopDst;
    cs.hops.push_back(h);
  }
  return cs;
}

aggRecord HistAgg(int level, int64_t start, int target) {
  aggRecord rec;
  rec.level = level;
  rec.start = start;
  rec.route = 1;
  int64_t count = kAggResolution[level] * 1000 / kHistIntervalMs;
  auto hop = [&](int ttl, int series) {
    aggHopRec h;
    h.ttl = ttl;
    uint32_t base = 1000 + 2500 * static_cast<uint32_t>(series);
    uint32_t n = Jiggle(static_cast<uint64_t>(start) * 13 + static_cast<uint64_t>(series + target));
    h.count = count;
    h.lost = n % 3;
    int64_t a = h.count - h.lost;
    h.min = base;
    h.max = base + 4000 + n;
    h.sum = static_cast<uint64_t>(a) * (base + 2000);
    h.p50 = base + 2000;
    h.p95 = base + 3800;
    h.jsum = static_cast<uint64_t>(a - 1) * 1300;
    h.jn = a - 1;
    h.rfc = 1300;
    return h;
  };
  rec.hops.push_back(hop(0, kHistHops));
  for (int i = 1; i <= kHistHops; ++i) rec.hops.push_back(hop(i, i));
  return rec;
}

std::string HistID(int i) { return fmt::format("t{:012x}", 0xb000 + i); }

// Fills `dir` unless a previous run completed it.
bool EnsureHistory(const std::string& dir) {
  namespace fs = std::filesystem;
  if (fs::exists(dir + "/complete")) return true;
  fs::remove_all(dir);
  Persisted st = BuiltinState();
  const int64_t startMs = kHistNowMs - int64_t{kHistDays} * kDayMs;
  for (int i = 0; i < kHistTargets; ++i) {
    model::Target t;
    t.ID = HistID(i);
    t.Address = fmt::format("192.0.2.{}", i + 1);
    t.Family = "4";
    t.IntervalMs = kHistIntervalMs;
    t.ConfigID = "default";
    t.Keep = "keep";
    t.ResolvedIP = t.Address;
    t.Created = FromUnixMillis(startMs);
    st.Targets.push_back(t);

    auto store = openTStore(dir + "/targets/" + t.ID);
    if (!store) return false;
    tstore& s = **store;
    route r;
    r.id = 1;
    r.first = startMs;
    r.dstTTL = kHistHops;
    r.dst = *IpAddr::Parse(t.Address);
    for (int h = 1; h < kHistHops; ++h) r.ips.push_back(*IpAddr::Parse(fmt::format("10.66.{}.{}", i, h)));
    r.ips.push_back(r.dst);
    s.appendRoute(r);
    for (int c = 0; c < 5; ++c) {
      model::RouteChange ch;
      ch.T = FromUnixMillis(startMs + c * 5 * kDayMs);
      ch.From = 1;
      ch.To = 1;
      ch.Changed = std::vector<int64_t>{3};
      s.appendChange(ch);
    }
    std::vector<model::Comment> comments;
    for (int c = 0; c < 5; ++c) {
      comments.push_back(model::Comment{fmt::format("m{:012x}", i * 10 + c), t.ID,
                                        FromUnixMillis(startMs + c * kDayMs), "provider maintenance",
                                        false});
    }
    s.saveComments(comments);
    // Rollups of every bucket that ended before now, coarse levels first
    // so each level's files are written in one go.
    for (int level = kAggLevels - 1; level >= 0; --level) {
      int64_t res = kAggResolution[level];
      for (int64_t b = startMs / 1000 / res * res; (b + res) * 1000 <= kHistNowMs; b += res) {
        s.appendAgg(HistAgg(level, b, i));
      }
    }
    for (int64_t t0 = kHistNowMs - int64_t{kHistRawDays} * kDayMs; t0 < kHistNowMs; t0 += kHistIntervalMs) {
      s.appendSample(HistRound(t0, i));
    }
    s.close();
  }
  if (!SaveStateFile(dir, st)) return false;
  std::ofstream(dir + "/complete") << "ok\n";
  return true;
}

// New + Start until the engine answers: every target's store opened, its
// routes, changes and comments loaded, and its ring, rollups and tracking
// rebuilt from the files (page cache warm after the first iteration).
void BM_StartWithHistory(benchmark::State& state) {
  if (!EnsureHistory(kHistDir)) {
    state.SkipWithError("generating the history failed");
    return;
  }
  for (auto _ : state) {
    Options o = QuietOptions(kHistDir);
    o.Clock = std::make_shared<FixedClock>(FromUnixMillis(kHistNowMs));
    auto e = Engine::New(o);
    if (!e) {
      state.SkipWithError("new failed");
      return;
    }
    Context ctx = Context::Background().WithCancel();
    if (!(*e)->Start(ctx)) state.SkipWithError("start");
    benchmark::DoNotOptimize((*e)->GetStatus());
    state.PauseTiming();
    state.counters["targets"] = static_cast<double>((*e)->GetStatus().Targets);
    ctx.Cancel();
    (*e)->Wait(std::chrono::seconds(30));
    e->reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartWithHistory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);


// ----- The tick with 10 minutes of rounds.
//
// `n` targets at the default 2.5 s interval on a path of two routers and
// the destination, driven by hand with a fake clock and a prober that
// answers every probe at once (memory-only history). The set-up records
// 10 minutes of rounds; each measured iteration is one more second of
// rounds (not timed) followed by the timed call.

class RecordedEngine {
 public:
  explicit RecordedEngine(int n) {
    Options o = QuietOptions();
    o.Clock = clock_;
    o.Resolver = std::make_shared<FakeResolver>();
    engine_ = std::move(*Engine::New(o));
    EngineTestPeer::SetProber(*engine_, std::make_unique<testing::RecordingProber>(&sent_));
    if (!engine_->SetSettings(R"({"maxPps":100000})")) std::abort();
    for (int i = 0; i < n; ++i) {
      if (!engine_->AddTarget(AddParams{.Address = Addr(i), .IntervalMs = 2500})) std::abort();
    }
    Run(std::chrono::minutes(10));
  }
  Engine& engine() { return *engine_; }
  double RoundsPerTarget() {
    int64_t n = 0;
    std::vector<model::TargetState> all = engine_->Targets();
    for (const model::TargetState& t : all) n += t.Samples;
    return all.empty() ? 0 : static_cast<double>(n) / static_cast<double>(all.size());
  }
  WallTime now() const { return clock_->Now(); }

  // Steps every 100 ms for `d`, answering everything that was sent.
  void Run(std::chrono::milliseconds d) {
    for (WallTime end = clock_->Now() + d; clock_->Now() < end;
         clock_->Advance(std::chrono::milliseconds(100))) {
      const WallTime now = clock_->Now();
      engine_->Step(now);
      for (const probe::Request& q : sent_) engine_->HandleResult(Answer(q, now));
      sent_.clear();
    }
  }

 private:
  static probe::Result Answer(const probe::Request& q, WallTime now) {
    static const IpAddr kRouters[] = {*IpAddr::Parse("10.65.0.1"), *IpAddr::Parse("10.65.0.2")};
    probe::Result r;
    r.Tag = q.Tag;
    r.TTL = q.TTL;
    r.Sent = now;
    // 3 to 5 ms, varying from round to round; every 50th probe is lost.
    const uint32_t n = Jiggle(q.Tag);
    r.RTT = std::chrono::microseconds(3000 + 500 * q.TTL + n % 1500);
    if (n % 50 == 0) {
      r.Kind = std::string(probe::kKindTimeout);
    } else if (q.TTL <= 2) {
      r.Kind = std::string(probe::kKindTTL);
      r.From = kRouters[q.TTL - 1];
    } else {
      r.Kind = std::string(probe::kKindReply);
      r.From = q.Dst;
    }
    return r;
  }

  std::shared_ptr<FakeClock> clock_ =
      std::make_shared<FakeClock>(FromUnixMillis(1'768'046'400'000));  // 2026-01-10T12:00Z
  std::vector<probe::Request> sent_;  // what the engine sent since the last step
  std::unique_ptr<Engine> engine_;
};

// One engine per size, kept for the process: recording 10 minutes of
// 10,000 targets takes a while.
RecordedEngine& Recorded(int n) {
  static std::map<int, std::unique_ptr<RecordedEngine>> engines;
  auto& e = engines[n];
  if (!e) e = std::make_unique<RecordedEngine>(n);
  return *e;
}

void BM_TickWithHistory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  RecordedEngine& rec = Recorded(n);
  for (auto _ : state) {
    state.PauseTiming();
    rec.Run(std::chrono::seconds(1));
    state.ResumeTiming();
    rec.engine().Tick(rec.now());
  }
  // Seconds of tick per target (printed with a unit prefix, e.g. "12u").
  state.counters["per_target"] = benchmark::Counter(static_cast<double>(state.iterations()) * n,
                                                    benchmark::Counter::kIsRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(BM_TickWithHistory)->Arg(1000)->Arg(10'000)->Iterations(20)->Unit(benchmark::kMillisecond);

// The target list ("targets.list") over the same engines.
void BM_TargetListWithHistory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  RecordedEngine& rec = Recorded(n);
  for (auto _ : state) benchmark::DoNotOptimize(rec.engine().Targets());
  state.counters["rounds"] = rec.RoundsPerTarget();
}
BENCHMARK(BM_TargetListWithHistory)->Arg(1000)->Arg(10'000)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnd::core

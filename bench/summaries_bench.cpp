// "summary.get" on the built-in "all" summary of 1,000 targets over 10
// minutes of rounds (one every 2.5 s, three routers and the destination),
// recorded by a memory-only engine whose probes a scripted prober answers.
// The engine lock is held only while the rows' rounds are referenced; the
// statistics are computed after it is released.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <vector>

#include "core/engine/engine.h"
#include "core/engine/engine_test_util.h"
#include "core/history/history_query.h"
#include "core/testing/fake_prober.h"

namespace tarnd::core {
namespace {

using namespace std::chrono_literals;

const WallTime kT0 = FromUnixMillis(1'768'046'400'000);

// The constructor plays the whole time span on the fake clock, so a finished Fleet already holds
// its history.
struct Fleet {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kT0);
  std::vector<probe::Request> sent;
  // Declared after sent, so the engine and the prober that writes into sent are destroyed first.
  std::unique_ptr<Engine> e;
  uint64_t answered = 0;

  explicit Fleet(int targets, std::chrono::minutes span) {
    Options o;
    o.Clock = clock;
    o.Resolver = std::make_shared<FakeResolver>();
    // Drops the work it is given, so nothing handed to Async ever runs.
    o.Async = [](std::function<void()>) {};
    e = std::move(*Engine::New(o));
    EngineTestPeer::SetProber(*e, std::make_unique<testing::RecordingProber>(&sent));
    (void)e->SetSettings(R"({"maxPps":100000})");
    for (int i = 0; i < targets; ++i) {
      (void)e->AddTarget(AddParams{.Address = fmt::format("10.67.{}.{}", i / 250, i % 250 + 1),
                                   .Label = fmt::format("target {}", i)});
    }
    const IpAddr routers[] = {*IpAddr::Parse("10.66.0.1"), *IpAddr::Parse("10.66.1.1"),
                              *IpAddr::Parse("10.66.2.1")};
    // Ten minutes make 6,000 steps. Each step sends first, then answers everything sent at the
    // same clock time.
    for (auto end = clock->Now() + span; clock->Now() < end; clock->Advance(100ms)) {
      WallTime now = clock->Now();
      e->Step(now);
      for (const probe::Request& q : sent) {
        probe::Result r;
        r.Tag = q.Tag;
        r.TTL = q.TTL;
        r.Sent = now;
        // The spread comes from the answer counter instead of a random generator, so it repeats
        // exactly. At TTL 1 the first answer of all would take 3500 us, the second 3500 + 719 =
        // 4219 us.
        r.RTT = std::chrono::microseconds(1500 + 2000 * q.TTL + (answered * 7919) % 900);
        if (q.TTL <= 3) {
          r.Kind = std::string(probe::kKindTTL);
          r.From = routers[q.TTL - 1];
        } else {
          r.Kind = std::string(probe::kKindReply);
          r.From = q.Dst;
        }
        // Answers 0, 53, 106 and so on become timeouts. Only Kind changes; From and RTT keep the
        // values set above.
        if (answered++ % 53 == 0) r.Kind = std::string(probe::kKindTimeout);
        e->HandleResult(r);
      }
      // Without this the next step would answer the same probes again.
      sent.clear();
      // The clock starts on a whole second and moves by 100 ms, so this holds on every tenth step.
      if (UnixMillis(now) % 1000 == 0) e->Tick(now);
    }
  }
};

// The fleet is built before the timed loop, and the 600 s focus spans all ten recorded minutes.
// The rounds_per_row counter is taken from the first row alone.
void BM_SummaryGetAll(benchmark::State& state) {
  Fleet fleet(static_cast<int>(state.range(0)), 10min);
  size_t rows = 0;
  int64_t counted = 0;
  for (auto _ : state) {
    auto got = fleet.e->SummaryGet("all", Focus{.Seconds = 600});
    if (!got) state.SkipWithError(got.error().message().c_str());
    rows = got->size();
    counted = got->empty() ? 0 : got->front().Hop.Count;
    benchmark::DoNotOptimize(got);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rounds_per_row"] = static_cast<double>(counted);
}
BENCHMARK(BM_SummaryGetAll)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarnd::core

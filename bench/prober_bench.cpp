// One prober's sustained rate with every result delivered, and its CPU time
// per probe. Runs inside the client namespace of the lab that
// scripts/bench_probers.sh builds (it refuses any destination outside
// 10.66.0.0/16 and fd66::/16): bursts of probes to TARND_BENCH_DST (default
// r1, 10.66.1.2), each burst collected in full before the next.
#include <sys/resource.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "probe/new_prober.h"
#include "probe/result_queue.h"
#include "probe/send_batch.h"

namespace tarnd::probe {
namespace {

constexpr int kBurst = 1000;
constexpr auto kBurstWait = std::chrono::seconds(10);

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

bool LabAddress(const IpAddr& a) {
  auto b = a.bytes();
  if (a.is4()) return b[0] == 10 && b[1] == 66;
  return a.is6() && b[0] == 0xfd && b[1] == 0x66 && b[2] == 0 && b[3] == 0;
}

// Arguments: protocol (0 icmp, 1 udp, 2 tcp), TTL, privileged, Paris (a
// flow identifier per probe, cycling over 16384 flows), and how many probes
// leave together in one SendBatch (0: each Send on its own, as before).
// Privileged TCP probes are raw SYNs, unprivileged ones connect() calls.
void BM_ProberBurst(benchmark::State& state) {
  const char* env = std::getenv("TARND_BENCH_DST");
  auto dst = IpAddr::Parse(env ? env : "10.66.1.2");
  if (!dst || !LabAddress(*dst)) {
    state.SkipWithError("TARND_BENCH_DST must be a lab address (10.66.0.0/16, fd66::/16)");
    return;
  }
  const bool udp = state.range(0) == 1;
  const bool tcp = state.range(0) == 2;
  const bool paris = state.range(3) == 1;
  const int per_batch = static_cast<int>(state.range(4));
  Options opts;
  opts.Privileged = state.range(2) == 1;
  opts.Results = std::make_shared<ResultQueue>(8192);
  auto p = New(opts);
  if (!p) {
    state.SkipWithError(p.error().message().c_str());
    return;
  }
  Request req;
  req.Dst = *dst;
  req.Proto = tcp ? "tcp" : udp ? "udp" : "icmp";
  req.TTL = static_cast<int>(state.range(1));
  req.Timeout = std::chrono::seconds(2);
  uint64_t tag = 0, answered = 0, refused = 0;
  std::vector<Result> got;
  const double cpu0 = CpuSeconds();
  for (auto _ : state) {
    int sent = 0;
    std::optional<SendBatch> batch;
    for (int i = 0; i < kBurst; ++i) {
      if (per_batch > 0 && i % per_batch == 0) {
        batch.reset();  // the previous group leaves
        batch.emplace();
      }
      // UDP answers are matched by ports: spread the probes over many
      // destination ports so the socket pool is never exhausted.
      if (udp && !paris) req.Port = 33434 + static_cast<int>(tag % 4000);
      if (paris) req.FlowID = static_cast<uint16_t>(1 + tag % 16384);
      req.Tag = ++tag;
      if ((*p)->Send(req)) {
        ++sent;
      } else {
        ++refused;
      }
    }
    batch.reset();
    auto deadline = std::chrono::steady_clock::now() + kBurstWait;
    for (int n = 0; n < sent;) {
      auto r = opts.Results->PopUntil(std::stop_token(), deadline);
      if (!r) break;
      ++n;
      if (r->Kind != "timeout" && r->Kind != "error") ++answered;
    }
  }
  const double cpu = CpuSeconds() - cpu0;
  (void)(*p)->Close();
  state.counters["probes_per_s"] =
      benchmark::Counter(static_cast<double>(tag), benchmark::Counter::kIsRate);
  state.counters["answered_pct"] = tag ? 100.0 * static_cast<double>(answered) / tag : 0;
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["cpu_us_per_probe"] = answered ? cpu * 1e6 / static_cast<double>(answered) : 0;
}

// Bounded: 50 bursts of 1000 probes per run.
BENCHMARK(BM_ProberBurst)
    ->ArgNames({"proto", "ttl", "priv", "paris", "batch"})
    ->Args({0, 64, 1, 0, 0})
    ->Args({0, 64, 1, 0, 16})
    ->Args({0, 64, 0, 0, 0})
    ->Args({0, 64, 0, 0, 16})
    ->Args({1, 1, 1, 0, 0})
    ->Args({1, 1, 1, 0, 16})
    ->Args({1, 1, 0, 0, 0})
    ->Args({1, 1, 1, 1, 0})
    ->Args({2, 64, 1, 0, 0})
    ->Args({2, 64, 1, 1, 0})
    ->Args({2, 64, 0, 0, 0})
    ->Iterations(50)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnd::probe

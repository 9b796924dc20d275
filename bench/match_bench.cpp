// The matching core's hot path: register a probe, answer it, and take its
// result off the consumer's queue after it went through the outbox task.
// Run pinned to one core to see the single-core rate:
//   taskset -c 0 ./build/bench/match_bench

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <memory>
#include <vector>

#include "probe/match/match_core.h"
#include "probe/result.h"

namespace tarnd::probe {
namespace {

using namespace std::chrono_literals;

constexpr int kBatch = 1024;  // probes in flight between registering and reading

const IpAddr kDst = *IpAddr::Parse("192.0.2.1");

Request MakeRequest(uint64_t tag) {
  Request req;
  req.Dst = kDst;
  req.TTL = 9;
  req.Proto = "icmp";
  req.Size = 56;
  req.Payload = {'V', 'O', 'V', 'o', 'v', 'e', ' '};
  req.Timeout = 3s;
  req.Tag = tag;
  return req;
}

// CPU seconds used by every thread of the process (the outbox task too).
double ProcessCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Probes per CPU second of the whole process: the rate one core sustains,
// whatever else the (shared) machine runs.
void ReportCPURate(benchmark::State& state, double cpu_start) {
  const double cpu = ProcessCPUSeconds() - cpu_start;
  const double probes = double(state.iterations()) * kBatch;
  state.SetItemsProcessed(static_cast<int64_t>(probes));
  if (cpu > 0) state.counters["probes_per_cpu_s"] = probes / cpu;
}

answerInfo MakeReply() {
  answerInfo info;
  info.Kind = kKindReply;
  info.From = *IpAddr::Parse("192.0.2.1");
  info.At = WallNow();
  info.ReplyTTL = 55;
  return info;
}

// Reads n results the way the engine does: every result waiting, at once.
void Drain(ResultQueue& q, int n) {
  std::vector<Result> got;
  got.reserve(n);
  while (static_cast<int>(got.size()) < n) q.PopMany(got, n - got.size(), std::stop_token{});
  benchmark::DoNotOptimize(got.data());
}

// Keys given by the sender (UDP and TCP probes).
void BM_AddAnswerDeliver(benchmark::State& state) {
  auto q = std::make_shared<ResultQueue>();
  matchCore core(2s, q);
  core.start();
  const answerInfo reply = MakeReply();
  const IpAddr dst = *IpAddr::Parse("192.0.2.1");
  std::vector<matchKey> keys(kBatch);
  uint64_t tag = 0;
  const double cpu_start = ProcessCPUSeconds();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      pendingPtr p = core.newPending(MakeRequest(tag++));
      keys[i] = udpKey(dst, static_cast<uint16_t>(33000 + i), 33434, 0);
      p->keys.assign(1, keys[i]);
      if (!core.add(p)) state.SkipWithError("add failed");
    }
    for (int i = 0; i < kBatch; ++i) core.answer({&keys[i], 1}, reply);
    Drain(*q, kBatch);
  }
  ReportCPURate(state, cpu_start);
}
BENCHMARK(BM_AddAnswerDeliver)->UseRealTime();

// Echo probes: the sequence number comes from the allocator.
void BM_AddWithSeqAnswerDeliver(benchmark::State& state) {
  auto q = std::make_shared<ResultQueue>();
  matchCore core(2s, q);
  core.start();
  seqAlloc alloc;
  const answerInfo reply = MakeReply();
  auto key_for = [](uint16_t s) { return echoKey(false, 777, s); };
  std::vector<matchKey> keys(kBatch);
  uint64_t tag = 0;
  const double cpu_start = ProcessCPUSeconds();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      pendingPtr p = core.newPending(MakeRequest(tag++));
      auto seq = core.addWithSeq(alloc, p, key_for);
      if (!seq) state.SkipWithError("addWithSeq failed");
      keys[i] = key_for(*seq);
    }
    for (int i = 0; i < kBatch; ++i) core.answer({&keys[i], 1}, reply);
    Drain(*q, kBatch);
  }
  ReportCPURate(state, cpu_start);
}
BENCHMARK(BM_AddWithSeqAnswerDeliver)->UseRealTime();

// Heap bytes held per outstanding probe (Paris UDP: two keys), measured
// with mallinfo2 around registering state.range(0) probes.
void BM_MemoryPerPending(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double per_probe = 0;
  for (auto _ : state) {
    auto q = std::make_shared<ResultQueue>();
    auto core = std::make_unique<matchCore>(2s, q);
    seqAlloc alloc;
    const IpAddr dst = *IpAddr::Parse("192.0.2.1");
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < n; ++i) {
      pendingPtr p = core->newPending(MakeRequest(i));
      // Spread over source ports: one flow has only 65534 checksums.
      if (!core->addParis(alloc, p, dst, static_cast<uint16_t>(0x4000 + i / 60000), 33434)) {
        state.SkipWithError("addParis failed");
        break;
      }
    }
    const size_t after = mallinfo2().uordblks;
    per_probe = double(after - before) / n;
    q->Close();  // do not wait out the grace on the error results
    core.reset();
  }
  state.counters["bytes_per_probe"] = per_probe;
}
BENCHMARK(BM_MemoryPerPending)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnd::probe

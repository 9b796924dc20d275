// Record files and the round codec: the cost of recording one round (encode
// + append into the write buffer, flushing to a real file as it fills) and of
// scanning one day file back (read + checksum + decode), and the bytes a
// round of a steady 15-hop path takes on disk.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/history/rec_file.h"
#include "core/history/sample_codec.h"

namespace {

using namespace tarnd::core;

constexpr int64_t kDayStart = 1767225600000;  // 2026-01-01T00:00:00Z
constexpr int kHops = 15;

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnd-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~BenchDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A round on a steady path: 14 answering routers at 1..40 ms with jitter,
// the destination at TTL 15, every address as the route gives it, and now
// and then a lost hop.
csample Round(int64_t t, std::mt19937& rng) {
  csample s;
  s.t = t;
  s.route = 3;
  for (int ttl = 1; ttl <= kHops; ++ttl) {
    chop h{.ttl = static_cast<uint8_t>(ttl), .fl = 0, .kind = 1, .code = 0, .rtt = 0};
    if (ttl == kHops) {
      h.fl = kHopDst;
      h.kind = 2;
    }
    if (rng() % 50 == 0) {
      h.fl |= kHopLost;
      h.kind = 0;
    } else {
      h.rtt = static_cast<uint32_t>(800 + ttl * 2500 + rng() % 3000);
    }
    s.hops.push_back(h);
  }
  return s;
}

void BM_EncodeAndAppendRound(benchmark::State& state) {
  BenchDir dir;
  auto f = openRecFile(dir.File("raw-20260101.bin"), RecordKind::kRawSamples);
  if (!f) std::abort();
  std::mt19937 rng(1);
  std::vector<csample> rounds;
  for (int i = 0; i < 1024; ++i) rounds.push_back(Round(kDayStart + i * 1000, rng));
  std::vector<uint8_t> buf;
  size_t i = 0;
  for (auto _ : state) {
    buf.clear();
    encodeSample(buf, rounds[i++ & 1023], kDayStart);
    if (!(*f)->Append(buf)) std::abort();
  }
  state.counters["bytes_per_round"] =
      static_cast<double>((*f)->size() - kHeaderSize) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  if (!(*f)->closeNoSync()) std::abort();
}
BENCHMARK(BM_EncodeAndAppendRound);

// A day of one round per second: 86,400 rounds.
void BM_ReadAndDecodeDayFile(benchmark::State& state) {
  BenchDir dir;
  std::string path = dir.File("raw-20260101.bin");
  constexpr int kRounds = 86400;
  {
    auto f = openRecFile(path, RecordKind::kRawSamples);
    if (!f) std::abort();
    std::mt19937 rng(2);
    std::vector<uint8_t> buf;
    for (int i = 0; i < kRounds; ++i) {
      buf.clear();
      encodeSample(buf, Round(kDayStart + int64_t{i} * 1000, rng), kDayStart);
      if (!(*f)->Append(buf)) std::abort();
    }
    state.counters["bytes_per_round"] =
        static_cast<double>((*f)->size()) / static_cast<double>(kRounds);
    if (!(*f)->Close()) std::abort();
  }
  csample s;
  int64_t answered = 0;
  for (auto _ : state) {
    int n = 0;
    auto r = readRecords(path, RecordKind::kRawSamples, [&](std::span<const uint8_t> p) {
      if (!decodeSampleInto(p, kDayStart, s)) std::abort();
      answered += s.hops.back().rtt;
      ++n;
      return true;
    });
    if (!r || n != kRounds) std::abort();
  }
  benchmark::DoNotOptimize(answered);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRounds);
}
BENCHMARK(BM_ReadAndDecodeDayFile)->Unit(benchmark::kMillisecond);

}  // namespace

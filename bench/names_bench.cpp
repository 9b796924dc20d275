// The name cache against a local DNS server (dnsmasq on a free loopback
// port, started here): lookups per second the workers complete, and the
// time until 1,000 new addresses all have names.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/names/dns_testing.h"
#include "core/names/name_cache.h"
#include "core/resolve/cares_resolver.h"

namespace tarnd::core {
namespace {

using namespace std::chrono_literals;

// 10.77.<i/250>.<i%250+1>: private addresses, so only reverse names are asked.
IpAddr Nth(int i) {
  return IpAddr::V4({10, 77, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(i % 250 + 1)});
}

struct Server {
  std::string dir;
  std::unique_ptr<dnstest::TestDnsmasq> dns;
  explicit Server(int n) {
    char tmpl[] = "/tmp/tarnd-names-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::vector<std::string> records;
    for (int i = 0; i < n; ++i) {
      auto b = Nth(i).bytes();
      records.push_back("--ptr-record=" + std::to_string(b[3]) + "." + std::to_string(b[2]) +
                        ".77.10.in-addr.arpa,h" + std::to_string(i) + ".bench.test");
    }
    dns = std::make_unique<dnstest::TestDnsmasq>(dir, records);
    CaresResolver r(CaresOptions{.servers = {dns->server()}});
    for (int i = 0; i < 100 && !r.LookupAddr(Context::Background(), Nth(0), 200ms); ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ~Server() {
    dns.reset();
    std::filesystem::remove_all(dir);
  }
};

// One iteration: 1,000 new addresses requested at once, until all have names.
void BM_ThousandNewAddressesNamed(benchmark::State& state) {
  constexpr int kN = 1000;
  Server server(kN);
  uint64_t lookups = 0;
  for (auto _ : state) {
    auto res = std::make_shared<CaresResolver>(CaresOptions{.servers = {server.dns->server()}});
    nameCache cache(res, nullptr, [] { return FromUnixMillis(1'750'000'000'000); });
    cache.configure(true, false);
    Context ctx = Context::Background().WithCancel();
    cache.start(ctx, 4);
    for (int i = 0; i < kN; ++i) cache.request(Nth(i));
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (cache.finished() < kN && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200us);
    }
    lookups += cache.finished();
    state.PauseTiming();
    int named = 0;
    for (int i = 0; i < kN; ++i) named += !cache.get(Nth(i)).name.empty();
    if (named != kN) state.SkipWithError("not every address got its name");
    ctx.Cancel();
    state.ResumeTiming();
  }
  state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(lookups), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ThousandNewAddressesNamed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace tarnd::core

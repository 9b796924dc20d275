// Parsing and building cost of the probe byte layer, per packet on one core.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "probe/packet/build.h"
#include "probe/packet/checksum.h"
#include "probe/packet/icmp.h"
#include "probe/packet/ip_header.h"
#include "probe/packet/fixtures_for_tests.h"

namespace tarnd::probe {
namespace {

// The hex text is decoded once before the timed loop, so only ParseICMP is measured; one message
// is parsed per iteration, which makes the item rate a packet rate.
void ParseMessage(benchmark::State& state, const char* hex, bool ipv6) {
  const std::vector<uint8_t> b = fixtures::Bytes(hex);
  for (auto _ : state) {
    auto m = ParseICMP(b, ipv6);
    // Without this use of the result the compiler could drop the parse and time an empty loop.
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}

// A router's time exceeded on a raw IPv4 socket, quoting a UDP probe.
void BM_ParseTimeExceededUDPv4(benchmark::State& state) {
  ParseMessage(state, fixtures::kTimeExceededUdp4Raw, false);
}
BENCHMARK(BM_ParseTimeExceededUDPv4);

void BM_ParseTimeExceededUDPv6(benchmark::State& state) {
  ParseMessage(state, fixtures::kTimeExceededUdp6, true);
}
BENCHMARK(BM_ParseTimeExceededUDPv6);

// With a 128-byte quote and an MPLS extension (checksum and label walk).
void BM_ParseTimeExceededMPLSv4(benchmark::State& state) {
  ParseMessage(state, fixtures::kMpls4Length32, false);
}
BENCHMARK(BM_ParseTimeExceededMPLSv4);

void BM_ParseEchoReplyV4(benchmark::State& state) {
  ParseMessage(state, fixtures::kEchoReply4Raw, false);
}
BENCHMARK(BM_ParseEchoReplyV4);

// Repeats the loop of ParseMessage because the captured packet goes to parseIPPacket, not
// ParseICMP.
void BM_ParseCapturedSynAckV4(benchmark::State& state) {
  const std::vector<uint8_t> b = fixtures::Bytes(fixtures::kCapSynAck4);
  for (auto _ : state) {
    auto p = parseIPPacket(b);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseCapturedSynAckV4);

void BM_BuildParisUDPv4(benchmark::State& state) {
  const IpAddr src = *IpAddr::Parse("10.66.0.2"), dst = *IpAddr::Parse("10.66.9.9");
  const std::vector<uint8_t> payload(12, 0x5a);
  // Changes the header on each pass; being 8 bits wide it wraps from 255 to 0, so TTL 0 is built
  // too.
  uint8_t ttl = 1;
  for (auto _ : state) {
    // The UDP segment comes first because buildIPv4 takes it as its payload (protocol 17); the
    // time per iteration covers both builds.
    auto udp = buildUDP(src, dst, 33000, 33434, 0xbeef, payload);
    auto ip = buildIPv4(src, dst, 17, ttl++, true, 0x1234, udp, false);
    benchmark::DoNotOptimize(ip);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildParisUDPv4);

void BM_Checksum1500(benchmark::State& state) {
  const std::vector<uint8_t> b(1500, 0xa5);
  for (auto _ : state) benchmark::DoNotOptimize(Checksum(b));
  // Reports bytes per second instead of packets; the 1500 must stay equal to the buffer size
  // above.
  state.SetBytesProcessed(state.iterations() * 1500);
}
BENCHMARK(BM_Checksum1500);

}  // namespace
}  // namespace tarnd::probe

/*
 * Checks the packet builders in three ways: against captured fixture bytes, against hand-written
 * hex, and by reading built packets back with the parsers. Checksums are also verified by summing,
 * so that a wrong value cannot hide behind a matching layout. The random cases use fixed seeds, so
 * a failure repeats on the next run. IPv4 and IPv6 share the same address pairs throughout, and
 * expected bytes depend on them: changing an address means recomputing the hex strings and
 * fixtures.
 */
#include "probe/packet/build.h"

#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "probe/packet/checksum.h"
#include "probe/packet/icmp.h"
#include "probe/packet/ip_header.h"
#include "probe/packet/fixtures_for_tests.h"

namespace tarnd::probe {
namespace {

using fixtures::Bytes;

// The parse result is dereferenced unchecked, so the text must be a valid address; the constants
// below run this during static initialisation.
IpAddr Addr(const char* text) { return *IpAddr::Parse(text); }
const IpAddr kC4 = Addr("10.66.0.2"), kT4 = Addr("10.66.9.9");
const IpAddr kC6 = Addr("fd66::2"), kT6 = Addr("fd66:9::9");

// Does no bounds check: from + len must lie within the decoded bytes.
std::vector<uint8_t> Slice(const char* hex, size_t from, size_t len) {
  const std::vector<uint8_t> b = Bytes(hex);
  return {b.begin() + static_cast<ptrdiff_t>(from), b.begin() + static_cast<ptrdiff_t>(from + len)};
}

std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

// True when `datagram` carries a correct checksum over the pseudo-header.
bool TransportChecksumOK(const IpAddr& src, const IpAddr& dst, uint8_t proto,
                         const std::vector<uint8_t>& datagram) {
  // Summing a region with its own checksum included gives 0xFFFF when the checksum is right, so
  // the field need not be cut out first.
  const uint32_t pseudo = PseudoHeaderSum(src, dst, proto, static_cast<uint32_t>(datagram.size()));
  return FoldSum(SumWords(datagram, pseudo)) == 0xFFFF;
}

// The fixtures' probes were built by an independent implementation; ours
// must produce the same bytes, compensation included.
TEST(Build, MatchesIndependentlyBuiltProbes) {
  // The explicit length 12 keeps the two leading NULs, which a plain C string would end at. They
  // are the two bytes that buildUDP overwrites to reach 0xbeef.
  const std::vector<uint8_t> paris = Text(std::string("\0\0tarnlight!", 12));
  const std::vector<uint8_t> udp4 = buildUDP(kC4, kT4, 33000, 33434, 0xbeef, paris);
  // In the Raw fixtures the quoted packet starts at 28, after a 20-byte outer IPv4 header and 8
  // bytes of ICMP; its own 20-byte header puts the datagram at 48. The 20 bytes compared are 8 of
  // UDP header and 12 of payload.
  EXPECT_EQ(udp4, Slice(fixtures::kTimeExceededUdp4Raw, 48, 20));
  EXPECT_EQ(buildIPv4(kC4, kT4, 17, 1, false, 0x1234, udp4, false),
            Slice(fixtures::kTimeExceededUdp4Raw, 28, 40));
  EXPECT_EQ(buildIPv4(kC4, kT4, 17, 1, true, 0x1234, udp4, false),
            Slice(fixtures::kFragNeeded4Raw, 28, 40));

  const std::vector<uint8_t> syn4 = buildTCP(kC4, kT4, 40001, 443, 0x01020304, 0, 0x02, 64240);
  EXPECT_EQ(buildIPv4(kC4, kT4, 6, 1, true, 0x3456, syn4, false),
            Slice(fixtures::kTimeExceededTcp4Raw, 28, 40));

  // This fixture has no outer IP header: 8 bytes of ICMP and the 20-byte quoted header lead to
  // offset 28. The IPv6 ones below reach 48 as 8 + 40.
  EXPECT_EQ(buildEcho(false, 1234, 7, Text("tarnlight!!!"), 0),
            Slice(fixtures::kTimeExceededEcho4, 28, 20));

  EXPECT_EQ(buildUDP(kC6, kT6, 33000, 33434, 0xbeef, paris),
            Slice(fixtures::kTimeExceededUdp6, 48, 20));
  EXPECT_EQ(buildTCP(kC6, kT6, 40001, 443, 0x01020304, 0, 0x02, 64800),
            Slice(fixtures::kTimeExceededTcp6, 48, 20));
  // ICMPv6: the kernel fills the checksum in.
  std::vector<uint8_t> echo6 = Slice(fixtures::kTimeExceededEcho6, 48, 20);
  // The quoted packet carries the finished checksum, while buildEcho leaves it 0, so it is blanked
  // before comparing.
  echo6[2] = echo6[3] = 0;
  EXPECT_EQ(buildEcho(true, 1234, 7, Text("tarnlight!!!"), 0), echo6);
}

TEST(BuildUDP, OrdinaryChecksum) {
  struct Case {
    const char* name;
    IpAddr src, dst;
    std::vector<uint8_t> payload;
    uint16_t want;
    const char* expect;
  };
  // For the second case the pseudo-header sums to 0x1daa; adding the ports, the length and 0xdec8
  // gives 0x1fffe, which folds to 0xFFFF. Its complement is 0, hence ff ff on the wire.
  const std::vector<Case> cases = {
      {"one payload byte ignores the wanted checksum", kC4, kT4, {0x07}, 0xbeef,
       "80 e8 82 9a 00 09 d7 ca 07"},
      // These payloads make the ordinary checksum 0, which UDP must send as 0xFFFF.
      {"zero sent as 0xFFFF over IPv4", kC4, kT4, {0xde, 0xc8}, 0, "80 e8 82 9a 00 0a ff ff de c8"},
      {"zero sent as 0xFFFF over IPv6", kC6, kT6, {0x01, 0x76}, 0, "80 e8 82 9a 00 0a ff ff 01 76"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> d = buildUDP(c.src, c.dst, 33000, 33434, c.want, c.payload);
    EXPECT_EQ(d, Bytes(c.expect));
    EXPECT_TRUE(TransportChecksumOK(c.src, c.dst, 17, d));
  }
}

// A Paris probe keeps its UDP checksum, and so its flow, whatever its payload
// length, payload bytes or TTL; the quote a router returns shows it unchanged.
TEST(BuildUDP, ParisChecksumHoldsAcrossPayloadAndTTL) {
  std::mt19937 rng(1);
  // The values 1 and 0xFFFF sit at the ends of the nonzero range, where one's complement carries
  // are easiest to get wrong; 0 would turn compensation off.
  for (uint16_t want : {uint16_t{0xbeef}, uint16_t{1}, uint16_t{0xFFFF}, uint16_t{0x8000}}) {
    // Steps of 3 from 2 give both even and odd lengths, so the padded last byte is covered too.
    for (size_t len = 2; len <= 40; len += 3) {
      for (uint8_t ttl = 1; ttl <= 30; ttl += 7) {
        // The unary plus promotes ttl to int; without it the trace would print a character.
        SCOPED_TRACE(::testing::Message() << "want " << want << " len " << len << " ttl " << +ttl);
        std::vector<uint8_t> payload(len);
        for (auto& b : payload) b = static_cast<uint8_t>(rng());
        const std::vector<uint8_t> udp = buildUDP(kC4, kT4, 33000, 33434, want, payload);
        EXPECT_TRUE(TransportChecksumOK(kC4, kT4, 17, udp));
        const std::vector<uint8_t> ip = buildIPv4(kC4, kT4, 17, ttl, true, 7, udp, false);
        EXPECT_EQ(Checksum(std::span<const uint8_t>(ip).first(20)), 0);

        // Wrap it in a time-exceeded message, as a router would, and read it back.
        std::vector<uint8_t> msg = Bytes("0b 00 00 00 00 00 00 00");
        msg.insert(msg.end(), ip.begin(), ip.end());
        auto m = ParseICMP(msg, false);
        ASSERT_TRUE(m.has_value());
        ASSERT_TRUE(m->Quote.has_value());
        EXPECT_EQ(m->Quote->UDPChecksum, want);
        EXPECT_EQ(m->Quote->TTL, ttl);
        EXPECT_EQ(m->Quote->SrcPort, 33000);
        EXPECT_EQ(m->Quote->DstPort, 33434);
        EXPECT_EQ(m->Quote->Payload.size(), len);
        // The first two payload bytes are skipped because compensation has replaced them.
        EXPECT_TRUE(std::equal(payload.begin() + 2, payload.end(), m->Quote->Payload.begin() + 2));

        const std::vector<uint8_t> udp6 = buildUDP(kC6, kT6, 33000, 33434, want, payload);
        // Bytes 6 and 7 are the UDP checksum field, read directly as there is no quote to parse
        // here.
        EXPECT_EQ(udp6[6] << 8 | udp6[7], want);
        EXPECT_TRUE(TransportChecksumOK(kC6, kT6, 17, udp6));
      }
    }
  }
}

TEST(BuildEcho, FlowFixesTheChecksum) {
  std::mt19937 rng(2);
  for (uint16_t flow : {uint16_t{0xbeef}, uint16_t{1}, uint16_t{0xFFFF}}) {
    std::optional<uint16_t> v6_sum;
    // The ICMPv6 pseudo-header holds the length, so a flow keeps its size.
    const size_t v6_len = 2 + rng() % 30;
    for (int i = 0; i < 200; ++i) {
      const auto id = static_cast<uint16_t>(rng()), seq = static_cast<uint16_t>(rng());
      // Odd rounds use v6_len, so at least 100 of the 200 rounds reach the ICMPv6 checks; even
      // rounds take any length from 2 to 31.
      std::vector<uint8_t> payload(i % 2 ? v6_len : 2 + rng() % 30);
      for (auto& b : payload) b = static_cast<uint8_t>(rng());

      const std::vector<uint8_t> v4 = buildEcho(false, id, seq, payload, flow);
      ASSERT_EQ(Checksum(v4), 0);
      // The field holds the complement of the flow: 0xbeef is seen as 0x4110, and 0xFFFF as 0.
      EXPECT_EQ(v4[2] << 8 | v4[3], static_cast<uint16_t>(~flow));
      auto m = ParseICMP(v4, false);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->Kind(), MessageKind::kEchoRequest);
      EXPECT_EQ(m->ID, id);
      EXPECT_EQ(m->Seq, seq);
      EXPECT_EQ(m->Data.size(), payload.size());

      // ICMPv6: what the kernel will compute over the pseudo-header stays put.
      if (payload.size() != v6_len) continue;
      const std::vector<uint8_t> v6 = buildEcho(true, id, seq, payload, flow);
      EXPECT_EQ(v6[0], 128);
      EXPECT_EQ(v6[2] << 8 | v6[3], 0);
      const auto kernel = static_cast<uint16_t>(
          ~FoldSum(SumWords(v6, PseudoHeaderSum(kC6, kT6, 58, static_cast<uint32_t>(v6.size())))));
      // The first value seen becomes the reference, since the checksum depends on the addresses
      // and length as well as on the flow; later rounds must match it.
      if (!v6_sum) v6_sum = kernel;
      EXPECT_EQ(kernel, *v6_sum);
    }
  }
  // A single payload byte leaves no room for compensation: the flow is ignored.
  EXPECT_EQ(buildEcho(false, 9, 9, Bytes("ab"), 0xbeef), buildEcho(false, 9, 9, Bytes("ab"), 0));
  // With no payload the words are 0x0800, 9 and 9, which sum to 0x0812; the complement is 0xf7ed.
  EXPECT_EQ(buildEcho(false, 9, 9, {}, 0xbeef), Bytes("08 00 f7 ed 00 09 00 09"));
}

TEST(BuildIPv4, LayoutAndRoundTrip) {
  const std::vector<uint8_t> payload = Bytes("01 02 03 04");
  struct Case {
    const char* name;
    IpAddr src;
    bool df;
    bool host_order;
    const char* want;
  };
  const bool little = std::endian::native == std::endian::little;
  // Without the fragment flag the header words fold to 0x1386, giving checksum 0xec79. Setting it
  // adds 0x4000, so the sum is 0x5386 and the checksum 0xac79.
  const std::vector<Case> cases = {
      {"network order", kC4, false, false,
       "45 00 00 18 ab cd 00 00 05 11 ec 79 0a 42 00 02 0a 42 09 09 01 02 03 04"},
      {"don't fragment", kC4, true, false,
       "45 00 00 18 ab cd 40 00 05 11 ac 79 0a 42 00 02 0a 42 09 09 01 02 03 04"},
      {"unspecified source left for the kernel", IpAddr(), true, false,
       "45 00 00 18 ab cd 40 00 05 11 b6 bd 00 00 00 00 0a 42 09 09 01 02 03 04"},
      {"IPv4-mapped source", Addr("::ffff:10.66.0.2"), true, false,
       "45 00 00 18 ab cd 40 00 05 11 ac 79 0a 42 00 02 0a 42 09 09 01 02 03 04"},
      {"host order, no checksum", kC4, true, true,
       little ? "45 00 18 00 ab cd 00 40 05 11 00 00 0a 42 00 02 0a 42 09 09 01 02 03 04"
              : "45 00 00 18 ab cd 40 00 05 11 00 00 0a 42 00 02 0a 42 09 09 01 02 03 04"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> p = buildIPv4(c.src, kT4, 17, 5, c.df, 0xabcd, payload, c.host_order);
    EXPECT_EQ(p, Bytes(c.want));
    // The host-order form is not in wire format, so only its bytes are compared.
    if (c.host_order) continue;
    std::optional<IPPacket> back = parseIPPacket(p);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Dst, kT4);
    EXPECT_EQ(back->Proto, 17);
    EXPECT_EQ(back->TTL, 5);
    EXPECT_EQ(std::vector<uint8_t>(back->Payload.begin(), back->Payload.end()), payload);
  }
}

TEST(BuildTCP, HeaderAndChecksum) {
  for (const auto& [src, dst] : {std::pair{kC4, kT4}, std::pair{kC6, kT6}}) {
    SCOPED_TRACE(src.ToString());
    // Flags 0x12 are SYN and ACK together, so both number fields carry meaningful values.
    const std::vector<uint8_t> h = buildTCP(src, dst, 40001, 443, 0xdeadbeef, 0x01020304, 0x12, 512);
    ASSERT_EQ(h.size(), 20u);
    EXPECT_TRUE(TransportChecksumOK(src, dst, 6, h));
    EXPECT_EQ(h[12], 0x50);
    EXPECT_EQ(h[13], 0x12);
    EXPECT_EQ(h[18] | h[19], 0);
  }
}

}  // namespace
}  // namespace tarnd::probe

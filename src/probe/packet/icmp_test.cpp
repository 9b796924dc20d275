/*
 * Checks the ICMP parser against fixture packets, captured kernel answers and hand-written hex,
 * from whole messages down to single steps. The table tests turn a hex string into bytes, parse
 * them and compare the result field by field with the row. ParseICMP covers complete messages,
 * while ParseQuote, splitExtension and parseMPLSObjects are also called directly, so a failure can
 * be narrowed to one stage. Parsed results hold views into the input, so a test that reads viewed
 * bytes must keep its buffer in a named variable for as long as it uses the result.
 */
#include "probe/packet/icmp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "probe/packet/errors.h"
#include "probe/packet/fixtures_for_tests.h"

// GCC 12 warns about members left out of designated initializers even when
// they have default member initializers; the tables rely on those defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarnd::probe {
namespace {

using fixtures::Bytes;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// What a quote should read as; fields a case leaves out are expected 0.
struct WantQuote {
  const char* src = "";
  const char* dst = "";
  // IP protocol number, or -1 when the quote ends inside the IPv6 extension headers, as in
  // CutExtension6.
  int proto = 0;
  // Stays 0 in the IPv6 rows, because the fixed IPv6 header has no identification field.
  uint16_t id = 0;
  int ttl = 0;
  // Number of transport header bytes the quote holds, capped at 8. FourTransportBytes4 expects 4;
  // a non-first fragment expects 0, because what follows its IP header is not the start of a
  // transport header.
  int transport = 0;
  uint16_t sport = 0;
  uint16_t dport = 0;
  uint16_t udp_checksum = 0;
  // Lies in bytes 4 to 7 of the TCP header, so the 8 quoted transport bytes are enough to recover
  // it.
  uint32_t tcp_seq = 0;
  // The ICMP members are set for quoted echo requests and left 0 for UDP and TCP, so a quote
  // decoded under the wrong protocol shows up as a mismatch.
  int icmp_type = 0;
  int icmp_code = 0;
  uint16_t icmp_checksum = 0;
  uint16_t icmp_id = 0;
  uint16_t icmp_seq = 0;
  size_t payload = 0;  // bytes after the first 8 transport bytes
};

// The UDP probe that most fixtures quote, as the first router saw it.
WantQuote Udp4(size_t payload = 12) {
  // With the default payload the quote is 20 + 8 + 12 = 40 bytes long. Cases with a longer quote
  // pass what remains after the first 28 bytes.
  return {.src = "10.66.0.2", .dst = "10.66.9.9", .proto = 17, .id = 0x1234, .ttl = 1,
          .transport = 8, .sport = 33000, .dport = 33434, .udp_checksum = 0xbeef,
          .payload = payload};
}
// Leaves id at 0. The fixed header takes 40 bytes, so a 128-byte quote holds 128 - 48 = 80 payload
// bytes.
WantQuote Udp6(size_t payload = 12) {
  return {.src = "fd66::2", .dst = "fd66:9::9", .proto = 17, .ttl = 1, .transport = 8,
          .sport = 33000, .dport = 33434, .udp_checksum = 0xbeef, .payload = payload};
}
// Takes the quote by value and returns the changed copy, for answers from a hop where the probe
// arrived with more than one TTL step left.
WantQuote WithTTL(WantQuote q, int ttl) {
  q.ttl = ttl;
  return q;
}

// One fixture and what ParseICMP should report for it. The defaults are expectations too: a member
// that a row leaves out is still compared, so a field the parser fills in by mistake fails the
// test.
struct Case {
  const char* name;
  const char* hex;
  bool ipv6 = false;
  const char* src = "";  // outer IPv4 source; "" when the buffer has no IP header
  int ttl = 0;
  int type = 0;
  int code = 0;
  uint16_t checksum = 0;
  // Redirect4 relies on this default: a type without a kind of its own must still parse, with its
  // type, code and checksum reported.
  MessageKind kind = MessageKind::kOther;
  int mtu = 0;
  // Left empty for messages that must not yield a quote, such as echo replies; the test checks its
  // absence as well as its contents.
  std::optional<WantQuote> quote;
  // A separate expectation from mpls, since an extension can be valid and still hold no label
  // entries.
  bool extension = false;
  std::vector<MPLSEntry> mpls;
  uint16_t echo_id = 0;
  uint16_t echo_seq = 0;
  size_t data = 0;
};

// Entries compare in order, outermost label first, and Bottom is set on the last one alone. The
// second is 00 12 bb 01 on the wire: the top 20 bits give 0x12b = 299, the next three give TC 5,
// then comes the bottom bit and a TTL byte of 1.
const std::vector<MPLSEntry> kTwoLabels = {
    {.Label = 16001, .TC = 0, .Bottom = false, .TTL = 1},
    {.Label = 299, .TC = 5, .Bottom = true, .TTL = 1},
};
const std::vector<MPLSEntry> kOneLabel6 = {{.Label = 24000, .TC = 1, .Bottom = true, .TTL = 255}};

// Quote sizes follow from the length field, which counts 4-byte words for IPv4 and 8-byte words
// for IPv6: 32 * 4 and 16 * 8 both mean 128 quoted bytes. Length17Of100 keeps 17 * 4 = 68 bytes,
// so 68 - 28 = 40 are payload. In Mpls4BadChecksum the 16 extension bytes (4 of header, 4 of
// object header, two 4-byte labels) stay in the quote, so its payload grows from 100 to 116.
std::vector<Case> Cases() {
  using K = MessageKind;
  // The router that sends most of the IPv4 errors. Rows that set it start with an outer IPv4
  // header and so expect an outer TTL as well.
  const char* r4 = "10.66.1.1";
  return {
      {.name = "TimeExceededUdp4Raw", .hex = fixtures::kTimeExceededUdp4Raw, .src = r4, .ttl = 63,
       .type = 11, .checksum = 0x12b4, .kind = K::kTimeExceeded, .quote = Udp4()},
      {.name = "TimeExceededEcho4", .hex = fixtures::kTimeExceededEcho4, .type = 11,
       .checksum = 0xf4ff, .kind = K::kTimeExceeded,
       .quote = WantQuote{.src = "10.66.0.2", .dst = "10.66.9.9", .proto = 1, .id = 0x2345,
                          .ttl = 1, .transport = 8, .icmp_type = 8, .icmp_checksum = 0xa342,
                          .icmp_id = 1234, .icmp_seq = 7, .payload = 12}},
      {.name = "TimeExceededTcp4Raw", .hex = fixtures::kTimeExceededTcp4Raw, .src = r4, .ttl = 63,
       .type = 11, .checksum = 0x12a9, .kind = K::kTimeExceeded,
       .quote = WantQuote{.src = "10.66.0.2", .dst = "10.66.9.9", .proto = 6, .id = 0x3456,
                          .ttl = 1, .transport = 8, .sport = 40001, .dport = 443,
                          .tcp_seq = 0x01020304, .payload = 12}},
      {.name = "PortUnreachable4Raw", .hex = fixtures::kPortUnreachable4Raw, .src = "10.66.9.9",
       .ttl = 62, .type = 3, .code = 3, .checksum = 0x1ab1, .kind = K::kUnreachable,
       .quote = WithTTL(Udp4(), 2)},
      {.name = "FragNeeded4Raw", .hex = fixtures::kFragNeeded4Raw, .src = r4, .ttl = 63, .type = 3,
       .code = 4, .checksum = 0x1538, .kind = K::kUnreachable, .mtu = 1400, .quote = Udp4()},
      {.name = "Mpls4NoLength", .hex = fixtures::kMpls4NoLength, .src = r4, .ttl = 63, .type = 11,
       .checksum = 0x12b4, .kind = K::kTimeExceeded, .quote = Udp4(128 - 28), .extension = true,
       .mpls = kTwoLabels},
      {.name = "Mpls4Length32", .hex = fixtures::kMpls4Length32, .src = r4, .ttl = 63, .type = 11,
       .checksum = 0x1294, .kind = K::kTimeExceeded, .quote = Udp4(128 - 28), .extension = true,
       .mpls = kTwoLabels},
      // Without a valid checksum the extension is part of the quote.
      {.name = "Mpls4BadChecksum", .hex = fixtures::kMpls4BadChecksum, .src = r4, .ttl = 63,
       .type = 11, .checksum = 0x22aa, .kind = K::kTimeExceeded, .quote = Udp4(128 - 28 + 16)},
      {.name = "Length17Of100", .hex = fixtures::kLength17Of100, .src = r4, .ttl = 63, .type = 11,
       .checksum = 0x12df, .kind = K::kTimeExceeded,
       .quote = WantQuote{.src = "10.66.0.2", .dst = "10.66.9.9", .proto = 17, .id = 0x1234,
                          .ttl = 1, .transport = 8, .sport = 33000, .dport = 33434,
                          .udp_checksum = 0xed27, .payload = 68 - 28}},
      {.name = "FourTransportBytes4", .hex = fixtures::kFourTransportBytes4, .type = 11,
       .checksum = 0xf17c, .kind = K::kTimeExceeded,
       .quote = WantQuote{.src = "10.66.0.2", .dst = "10.66.9.9", .proto = 17, .id = 0x1234,
                          .ttl = 1, .transport = 4, .sport = 33000, .dport = 33434}},
      {.name = "NonFirstFragment4", .hex = fixtures::kNonFirstFragment4, .type = 11,
       .checksum = 0xe4eb, .kind = K::kTimeExceeded,
       .quote = WantQuote{.src = "10.66.0.2", .dst = "10.66.9.9", .proto = 17, .id = 0x1234,
                          .ttl = 1}},
      {.name = "EchoReply4Raw", .hex = fixtures::kEchoReply4Raw, .src = "10.66.9.9", .ttl = 60,
       .type = 0, .checksum = 0xab42, .kind = K::kEchoReply, .echo_id = 1234, .echo_seq = 7,
       .data = 12},
      {.name = "EchoReply4", .hex = fixtures::kEchoReply4, .type = 0, .checksum = 0xab42,
       .kind = K::kEchoReply, .echo_id = 1234, .echo_seq = 7, .data = 12},
      {.name = "ParamProblem4Raw", .hex = fixtures::kParamProblem4Raw, .src = r4, .ttl = 63,
       .type = 12, .checksum = 0xfdb3, .kind = K::kParamProblem, .quote = Udp4()},
      {.name = "Redirect4", .hex = fixtures::kRedirect4, .type = 5, .code = 1, .checksum = 0x0c73},
      {.name = "IpOptions4Raw", .hex = fixtures::kIpOptions4Raw, .src = r4, .ttl = 63, .type = 11,
       .checksum = 0x12b4, .kind = K::kTimeExceeded, .quote = Udp4()},

      {.name = "TimeExceededUdp6", .hex = fixtures::kTimeExceededUdp6, .ipv6 = true, .type = 3,
       .checksum = 0x90bf, .kind = K::kTimeExceeded, .quote = Udp6()},
      {.name = "TimeExceededEcho6", .hex = fixtures::kTimeExceededEcho6, .ipv6 = true, .type = 3,
       .checksum = 0x67e8, .kind = K::kTimeExceeded,
       .quote = WantQuote{.src = "fd66::2", .dst = "fd66:9::9", .proto = 58, .ttl = 1,
                          .transport = 8, .icmp_type = 128, .icmp_checksum = 0x3012,
                          .icmp_id = 1234, .icmp_seq = 7, .payload = 12}},
      {.name = "TimeExceededTcp6", .hex = fixtures::kTimeExceededTcp6, .ipv6 = true, .type = 3,
       .checksum = 0x9bb4, .kind = K::kTimeExceeded,
       .quote = WantQuote{.src = "fd66::2", .dst = "fd66:9::9", .proto = 6, .ttl = 1,
                          .transport = 8, .sport = 40001, .dport = 443, .tcp_seq = 0x01020304,
                          .payload = 12}},
      {.name = "PacketTooBig6", .hex = fixtures::kPacketTooBig6, .ipv6 = true, .type = 2,
       .checksum = 0x8cbf, .kind = K::kPacketTooBig, .mtu = 1280, .quote = Udp6()},
      {.name = "PortUnreachable6", .hex = fixtures::kPortUnreachable6, .ipv6 = true, .type = 1,
       .code = 4, .checksum = 0x92a9, .kind = K::kUnreachable, .quote = WithTTL(Udp6(), 3)},
      {.name = "HopByHopUdp6", .hex = fixtures::kHopByHopUdp6, .ipv6 = true, .type = 3,
       .checksum = 0x8fab, .kind = K::kTimeExceeded, .quote = Udp6()},
      {.name = "CutExtension6", .hex = fixtures::kCutExtension6, .ipv6 = true, .type = 3,
       .checksum = 0x94bb, .kind = K::kTimeExceeded,
       .quote = WantQuote{.src = "fd66::2", .dst = "fd66:9::9", .proto = -1, .ttl = 1}},
      {.name = "NonFirstFragment6", .hex = fixtures::kNonFirstFragment6, .ipv6 = true, .type = 3,
       .checksum = 0x89dd, .kind = K::kTimeExceeded,
       .quote = WantQuote{.src = "fd66::2", .dst = "fd66:9::9", .proto = 17, .ttl = 1}},
      {.name = "FirstFragment6", .hex = fixtures::kFirstFragment6, .ipv6 = true, .type = 3,
       .checksum = 0x99af, .kind = K::kTimeExceeded, .quote = Udp6()},
      {.name = "Mpls6Length16", .hex = fixtures::kMpls6Length16, .ipv6 = true, .type = 3,
       .checksum = 0x806f, .kind = K::kTimeExceeded, .quote = Udp6(128 - 48), .extension = true,
       .mpls = kOneLabel6},
      {.name = "Mpls6NoLength", .hex = fixtures::kMpls6NoLength, .ipv6 = true, .type = 3,
       .checksum = 0x906f, .kind = K::kTimeExceeded, .quote = Udp6(128 - 48), .extension = true,
       .mpls = kOneLabel6},
      {.name = "EchoReply6", .hex = fixtures::kEchoReply6, .ipv6 = true, .type = 129,
       .checksum = 0x2f12, .kind = K::kEchoReply, .echo_id = 1234, .echo_seq = 7, .data = 12},
      {.name = "ParamProblem6", .hex = fixtures::kParamProblem6, .ipv6 = true, .type = 4,
       .checksum = 0x8fa9, .kind = K::kParamProblem, .quote = Udp6()},
      {.name = "DstOptsRoutingTcp6", .hex = fixtures::kDstOptsRoutingTcp6, .ipv6 = true, .type = 3,
       .checksum = 0x2f90, .kind = K::kTimeExceeded,
       .quote = WantQuote{.src = "fd66::2", .dst = "fd66:9::9", .proto = 6, .ttl = 1,
                          .transport = 8, .sport = 40001, .dport = 443, .tcp_seq = 0x01020304,
                          .payload = 12}},
  };
}

// Compares every quoted field without stopping at the first mismatch, so one run shows all that
// differ. The payload is compared by size alone; its bytes are checked in
// ViewsHoldTheQuotedAndEchoedBytes.
void ExpectQuote(const Quote& got, const WantQuote& want, bool ipv6) {
  EXPECT_EQ(got.IPv6, ipv6);
  EXPECT_EQ(got.Src.ToString(), want.src);
  EXPECT_EQ(got.Dst.ToString(), want.dst);
  EXPECT_EQ(got.Proto, want.proto);
  EXPECT_EQ(got.ID, want.id);
  EXPECT_EQ(got.TTL, want.ttl);
  EXPECT_EQ(got.Transport, want.transport);
  EXPECT_EQ(got.SrcPort, want.sport);
  EXPECT_EQ(got.DstPort, want.dport);
  EXPECT_EQ(got.UDPChecksum, want.udp_checksum);
  EXPECT_EQ(got.TCPSeq, want.tcp_seq);
  EXPECT_EQ(got.ICMPType, want.icmp_type);
  EXPECT_EQ(got.ICMPCode, want.icmp_code);
  EXPECT_EQ(got.ICMPChecksum, want.icmp_checksum);
  EXPECT_EQ(got.ICMPID, want.icmp_id);
  EXPECT_EQ(got.ICMPSeq, want.icmp_seq);
  EXPECT_EQ(got.Payload.size(), want.payload);
}

TEST(ParseICMP, ReadsFixtures) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Must outlive m, because the checks at the end of the loop follow its views back into this
    // buffer.
    const std::vector<uint8_t> b = Bytes(c.hex);
    auto m = ParseICMP(b, c.ipv6);
    // A failed ASSERT leaves the whole test, not just this row, so the rows after it are not run.
    // It is needed here because the lines below dereference m.
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->IPv6, c.ipv6);
    EXPECT_EQ(m->Src.ToString(), c.src);
    // *c.src is the terminating zero when the row names no outer source. Rows that do name one
    // share the same destination, the host that sent the probes.
    EXPECT_EQ(m->Dst.ToString(), *c.src ? "10.66.0.2" : "");
    EXPECT_EQ(m->TTL, c.ttl);
    EXPECT_EQ(m->Type, c.type);
    EXPECT_EQ(m->Code, c.code);
    EXPECT_EQ(m->Checksum, c.checksum);
    EXPECT_EQ(m->Kind(), c.kind);
    EXPECT_EQ(m->MTU, c.mtu);
    EXPECT_EQ(m->ID, c.echo_id);
    EXPECT_EQ(m->Seq, c.echo_seq);
    EXPECT_EQ(m->Data.size(), c.data);
    EXPECT_EQ(m->Extension, c.extension);
    EXPECT_EQ(m->MPLS, c.mpls);
    // Presence must match in both directions before the next line dereferences m->Quote on the
    // strength of c.quote alone.
    ASSERT_EQ(m->Quote.has_value(), c.quote.has_value());
    if (c.quote) ExpectQuote(*m->Quote, *c.quote, c.ipv6);
    // Views point into the buffer, ending where it ends.
    if (!m->Data.empty()) {
      // Echoed data runs to the end of the buffer, so the two end pointers must be equal, not
      // merely in range.
      EXPECT_EQ(m->Data.data() + m->Data.size(), b.data() + b.size());
    }
    if (m->Quote && !m->Quote->Payload.empty()) {
      // Only bounds are checked for the quote: when an extension follows or the length field cuts
      // the quote, the payload ends before the buffer does.
      EXPECT_GE(m->Quote->Payload.data(), b.data());
      EXPECT_LE(m->Quote->Payload.data() + m->Quote->Payload.size(), b.data() + b.size());
    }
  }
}

// Answers a real kernel sent to UDP probes: routers and targets quote the
// probe as it arrived (frag-needed and packet-too-big quote as much as fits).
TEST(ParseICMP, ReadsKernelAnswers) {
  struct KernelCase {
    const char* name;
    const char* hex;
    bool ipv6;
    const char* src;  // answering address; "" without an IP header
    int type;
    int code;
    int mtu;
    // TTL left when the probe reached the answering host. An expired probe is quoted with 1, while
    // the targets saw 4.
    int quoted_ttl;
    uint16_t quoted_id;
    uint16_t udp_checksum;
    size_t payload;
  };
  // The sums strip headers from the size of the answer. A 576-byte IPv4 answer loses its outer
  // header, the ICMP header, the quoted IP header and the UDP header, leaving 520 bytes. The IPv6
  // buffer starts at the ICMPv6 header, so its 1240 is the 1280-byte minimum MTU less a 40-byte
  // outer header, and 1184 bytes remain.
  const std::vector<KernelCase> cases = {
      {"time exceeded", fixtures::kKernelTimeExceeded4, false, "10.66.41.1", 11, 0, 0, 1, 0x69a6,
       0x67ad, 12},
      {"port unreachable", fixtures::kKernelPortUnreachable4, false, "10.66.42.2", 3, 3, 0, 4,
       0x69a7, 0x67ad, 12},
      {"fragmentation needed", fixtures::kKernelFragNeeded4, false, "10.66.41.1", 3, 4, 1300, 5, 0,
       0x6d19, 576 - 20 - 8 - 20 - 8},
      {"time exceeded v6", fixtures::kKernelTimeExceeded6, true, "", 3, 0, 0, 1, 0, 0xfb79, 12},
      {"port unreachable v6", fixtures::kKernelPortUnreachable6, true, "", 1, 4, 0, 4, 0, 0xfb79,
       12},
      {"packet too big", fixtures::kKernelPacketTooBig6, true, "", 2, 0, 1300, 5, 0, 0x00e6,
       1240 - 8 - 40 - 8},
  };
  for (const KernelCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The byte vector is a temporary that is gone after this statement, so the views in m must not
    // be read below. Payload.size() is fine, because the length is stored in the span itself.
    auto m = ParseICMP(Bytes(c.hex), c.ipv6);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->Src.ToString(), c.src);
    EXPECT_EQ(m->Type, c.type);
    EXPECT_EQ(m->Code, c.code);
    EXPECT_EQ(m->MTU, c.mtu);
    // The two large quotes run well past byte 128, where an extension without a length field would
    // start, and their probe data must not be mistaken for one.
    EXPECT_FALSE(m->Extension);
    ASSERT_TRUE(m->Quote.has_value());
    EXPECT_EQ(m->Quote->Src.ToString(), c.ipv6 ? "fd66:41::2" : "10.66.41.2");
    EXPECT_EQ(m->Quote->Dst.ToString(), c.ipv6 ? "fd66:42::2" : "10.66.42.2");
    EXPECT_EQ(m->Quote->Proto, 17);
    EXPECT_EQ(m->Quote->TTL, c.quoted_ttl);
    EXPECT_EQ(m->Quote->ID, c.quoted_id);
    EXPECT_EQ(m->Quote->SrcPort, 33000);
    EXPECT_EQ(m->Quote->DstPort, 33434);
    EXPECT_EQ(m->Quote->UDPChecksum, c.udp_checksum);
    EXPECT_EQ(m->Quote->Payload.size(), c.payload);
  }
}

TEST(ParseICMP, ViewsHoldTheQuotedAndEchoedBytes) {
  // Named rather than passed as a temporary, because the payload bytes are read through the view
  // after parsing.
  const std::vector<uint8_t> te = Bytes(fixtures::kTimeExceededUdp4Raw);
  auto m = ParseICMP(te, false);
  ASSERT_TRUE(m.has_value());
  const std::string payload(m->Quote->Payload.begin(), m->Quote->Payload.end());
  // Two marker bytes and ten letters make up the 12 payload bytes. The escape \x01 ends at the t
  // only because t is not a hex digit; a text starting with a to f would be swallowed by it.
  EXPECT_EQ(payload, "\xf1\x01tarnlight!");

  const std::vector<uint8_t> reply = Bytes(fixtures::kEchoReply6);
  auto r = ParseICMP(reply, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::string(r->Data.begin(), r->Data.end()), "tarnlight!!!");
}

// Every unreachable code reads the same way; only fragmentation needed has an MTU.
TEST(ParseICMP, UnreachableCodes) {
  std::vector<uint8_t> v4 = Bytes(fixtures::kFragNeeded4Raw);  // bytes 26-27: MTU 1400
  for (int code = 0; code <= 15; ++code) {
    SCOPED_TRACE(code);
    // The ICMP header follows the 20-byte outer header, and its second byte is the code. The
    // checksum is left stale, which works because the parser does not verify it.
    v4[20 + 1] = static_cast<uint8_t>(code);
    auto m = ParseICMP(v4, false);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->Kind(), MessageKind::kUnreachable);
    EXPECT_EQ(m->Code, code);
    // The MTU bytes hold 1400 in every round, so the 0 expected for other codes proves that the
    // parser looks at the code before using them.
    EXPECT_EQ(m->MTU, code == 4 ? 1400 : 0);
    ASSERT_TRUE(m->Quote.has_value());
    EXPECT_EQ(m->Quote->DstPort, 33434);
  }
  std::vector<uint8_t> v6 = Bytes(fixtures::kPortUnreachable6);
  for (int code = 0; code <= 7; ++code) {
    SCOPED_TRACE(code);
    // IPv6 buffers have no outer header, so the code is at offset 1 here and not at 21.
    v6[1] = static_cast<uint8_t>(code);
    auto m = ParseICMP(v6, true);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->Kind(), MessageKind::kUnreachable);
    EXPECT_EQ(m->Code, code);
    EXPECT_EQ(m->MTU, 0);
    ASSERT_TRUE(m->Quote.has_value());
    EXPECT_EQ(m->Quote->DstPort, 33434);
  }
}

// The parser reports the checksum it received and does not judge it: the
// matcher identifies probes by the quote, and a router's bad arithmetic must
// not hide a hop.
TEST(ParseICMP, WrongChecksumIsReportedNotRejected) {
  std::vector<uint8_t> b = Bytes(fixtures::kTimeExceededUdp4Raw);
  // Offset 22 is the high byte of the checksum: 20 bytes of outer header, then type and code.
  // Flipping it turns 0x12b4 into 0xedb4.
  b[22] ^= 0xff;
  auto m = ParseICMP(b, false);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Checksum, 0x12b4 ^ 0xff00);
  ASSERT_TRUE(m->Quote.has_value());
}

TEST(ParseICMP, Errors) {
  struct ErrorCase {
    const char* name;
    // A std::string because some rows join a shared header with further bytes. In this notation
    // 00*20 stands for twenty zero bytes, so "45 00*18" is 19 bytes long.
    std::string hex;
    bool ipv6;
    // Refers to the namespace-level error constants, which outlive the table.
    const Error& want;
  };
  const std::string outer4 = "45 00 00 44 00 00 00 00 3f 01 66 33 0a 42 01 01 0a 42 00 02 ";
  // The header of the usual UDP probe. The IPv6 row pads it to 40 bytes so that it passes the
  // length check and fails on the version instead.
  const std::string quote4 = "45 00 00 28 12 34 00 00 01 11 8a 03 0a 42 00 02 0a 42 09 09 ";
  // Each row should break one rule. In the quoted headers, 0x44 claims 4 * 4 = 16 bytes, below the
  // minimum, and 0x46 claims 24 bytes where only 20 are present. The TCP row has a complete outer
  // header, so the protocol is what rejects it.
  const std::vector<ErrorCase> cases = {
      {"empty", "", false, kErrPacketTooShort},
      {"seven bytes", "0b 00 f4 ff 00 00 00", false, kErrPacketTooShort},
      {"seven bytes ipv6", "03 00 f4 ff 00 00 00", true, kErrPacketTooShort},
      {"outer header only", outer4, false, kErrPacketTooShort},
      {"six bytes after the outer header", outer4 + "0b 00 12 b4 00 00", false,
       kErrPacketTooShort},
      {"outer header of TCP",
       "45 00 00 28 00 00 40 00 3d 06 20 42 0a 42 09 09 0a 42 00 02 00*20", false, kErrNotICMP},
      {"outer header length past the buffer", "4f 00 00 44 00*20", false, kErrPacketTooShort},
      {"error without a quote", "0b 00 f4 ff 00 00 00 00", false, kErrPacketTooShort},
      {"quote of 19 bytes", "0b 00 f4 ff 00 00 00 00 45 00*18", false, kErrPacketTooShort},
      {"quoted header length below 20", "0b 00 f4 ff 00 00 00 00 44 00*27", false,
       kErrPacketTooShort},
      {"quoted header length past the quote", "0b 00 f4 ff 00 00 00 00 46 00*19", false,
       kErrPacketTooShort},
      {"quote of an IPv6 packet on IPv4", "0b 00 f4 ff 00 00 00 00 60 00*47", false,
       kErrWrongIPVersion},
      {"ipv6 quote of 39 bytes", "03 00 90 bf 00 00 00 00 60 00*38", true, kErrPacketTooShort},
      {"ipv6 quote of an IPv4 packet", "03 00 90 bf 00 00 00 00 " + quote4 + "00*20", true,
       kErrWrongIPVersion},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> b = Bytes(c.hex);
    auto m = ParseICMP(b, c.ipv6);
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().Is(c.want)) << m.error().message();
  }
  // Pins the exact texts, so rewording a message means changing these lines too.
  EXPECT_EQ(kErrPacketTooShort.message(), "probe: packet too short");
  EXPECT_EQ(kErrWrongIPVersion.message(), "probe: not an IP packet of the expected version");
  EXPECT_EQ(kErrNotICMP.message(), "probe: not an ICMP message");
}

// Every prefix of a message parses or fails cleanly, and a quote that is cut
// short keeps what it has (the sanitizers catch any read past the end).
TEST(ParseICMP, TruncationNeverReadsPastTheEnd) {
  for (const char* hex : {fixtures::kTimeExceededUdp4Raw, fixtures::kTimeExceededTcp6,
                          fixtures::kMpls4Length32, fixtures::kDstOptsRoutingTcp6}) {
    const std::vector<uint8_t> full = Bytes(hex);
    // The raw IPv4 fixtures begin with an IP header, 0x45; the IPv6 ones begin with the ICMPv6
    // type, 3.
    const bool ipv6 = full[0] != 0x45;
    for (size_t n = 0; n <= full.size(); ++n) {
      // Each prefix gets its own allocation of n bytes. A subspan of full would let a read past n
      // land in valid memory, where the sanitizers could not see it.
      const std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<ptrdiff_t>(n));
      auto m = ParseICMP(cut, ipv6);
      if (!m) {
        // Cutting bytes off the end changes no version or protocol field, so too short is the one
        // error a prefix may give.
        EXPECT_TRUE(m.error().Is(kErrPacketTooShort)) << n;
        continue;
      }
      if (!ipv6 && n < 20) {
        // Without its outer header the cut reads as ICMP type 0x45.
        EXPECT_FALSE(m->Quote.has_value());
        continue;
      }
      // From here on, success implies a quote: with less than a whole quoted IP header the parse
      // must have failed above. Both families reach that point at 48 bytes, as 20 + 8 + 20 for
      // IPv4 and 8 + 40 for IPv6.
      ASSERT_TRUE(m->Quote.has_value()) << n;
      EXPECT_LE(m->Quote->Transport, 8);
    }
  }
}

TEST(SplitExtension, Rules) {
  // 128 quoted bytes, then a valid empty extension (version 2, checksum 0xdfff).
  std::vector<uint8_t> good(128, 0xab);
  // The checksum is right when the 16-bit words add up to 0xffff: 0x2000 + 0xdfff.
  for (uint8_t x : {0x20, 0x00, 0xdf, 0xff}) good.push_back(x);
  std::vector<uint8_t> bad_version = good;
  bad_version[128] = 0x10;
  // 0x1000 + 0xefff is again 0xffff, so this buffer can be turned down for its version alone.
  bad_version[130] = 0xef;  // checksum still right for the changed first byte
  std::vector<uint8_t> long_quote(200, 0xab);
  for (uint8_t x : {0x20, 0x00, 0xdf, 0xff}) long_quote.push_back(x);
  // Rows point at the shared buffers instead of copying them, so the test can check that the quote
  // starts at the very first byte of its input.
  struct SplitCase {
    const char* name;
    const std::vector<uint8_t>* b;
    // In bytes, already converted from the words of the length field; 0 means that the message
    // gave no length.
    size_t length;
    size_t quoted;
    size_t extension;
  };
  // A length below 128 drops the rest: with 64, the other 68 bytes are neither quote nor
  // extension. A length at or past the end keeps all 132 bytes as quote. Without a length only
  // offset 128 is tried, so the extension at offset 200 goes unnoticed and all 204 bytes count as
  // quote.
  const std::vector<SplitCase> cases = {
      {"no length, extension at 128", &good, 0, 128, 4},
      {"length 128, extension", &good, 128, 128, 4},
      {"wrong extension version", &bad_version, 0, 132, 0},
      {"length below 128 cuts the quote", &good, 64, 64, 0},
      {"length at the end", &good, 132, 132, 0},
      {"length past the end", &good, 400, 132, 0},
      {"length 200, extension after it", &long_quote, 200, 200, 4},
      {"no length, nothing at 128", &long_quote, 0, 204, 0},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExtensionSplit s = splitExtension(*c.b, c.length);
    EXPECT_EQ(s.Quoted.size(), c.quoted);
    EXPECT_EQ(s.Extension.size(), c.extension);
    EXPECT_EQ(s.Quoted.data(), c.b->data());
  }
}

TEST(ParseMPLSObjects, WalksObjects) {
  struct MplsCase {
    const char* name;
    const char* hex;
    std::vector<MPLSEntry> want;
  };
  // Encoded as 03 e8 10 01: the top 20 bits are 0x03e81 = 16001, the next four are 0, and the last
  // byte is the TTL.
  const MPLSEntry a{.Label = 16001, .TC = 0, .Bottom = false, .TTL = 1};
  const MPLSEntry b{.Label = 299, .TC = 5, .Bottom = true, .TTL = 1};
  const MPLSEntry top{.Label = 0xFFFFF, .TC = 7, .Bottom = true, .TTL = 255};
  // After the 4-byte extension header, each object starts with a 2-byte length that includes its
  // own 4-byte header, then class and c-type; 1 and 1 mark a label stack. Length 0x0c is 4 + 2 *
  // 4, two entries, while 0x0a leaves 2 bytes over that make no entry. A length below 4 or beyond
  // the rest ends the walk, but entries found earlier are kept.
  const std::vector<MplsCase> cases = {
      {"two entries", "20 00 00 00 00 0c 01 01 03 e8 10 01 00 12 bb 01", {a, b}},
      {"all bits set", "20 00 00 00 00 08 01 01 ff ff ff ff", {top}},
      {"other object skipped", "20 00 00 00 00 08 02 01 03 e8 10 01 00 08 01 01 00 12 bb 01", {b}},
      {"two MPLS objects concatenate",
       "20 00 00 00 00 08 01 01 03 e8 10 01 00 08 01 01 00 12 bb 01", {a, b}},
      {"other c-type skipped", "20 00 00 00 00 08 01 02 03 e8 10 01", {}},
      {"partial entry ignored", "20 00 00 00 00 0a 01 01 03 e8 10 01 00 12", {a}},
      {"object longer than the rest", "20 00 00 00 00 10 01 01 03 e8 10 01", {}},
      {"object length below 4", "20 00 00 00 00 02 01 01 03 e8 10 01", {}},
      {"header only", "20 00 00 00", {}},
      {"short header", "20 00", {}},
      {"entries after a bad object are not read",
       "20 00 00 00 00 08 01 01 03 e8 10 01 00 00 01 01 00 12 bb 01", {a}},
  };
  for (const MplsCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseMPLSObjects(Bytes(c.hex)), c.want);
  }
}

TEST(ParseQuote, ReadsTheQuotedPacketDirectly) {
  const std::vector<uint8_t> te = Bytes(fixtures::kTimeExceededUdp4Raw);
  // Skips the 20-byte outer header and the 8-byte ICMP header, so the span starts at the quoted IP
  // header, and the result must equal what ParseICMP gives for the same fixture.
  auto q = ParseQuote(std::span<const uint8_t>(te).subspan(28), false);
  ASSERT_TRUE(q.has_value());
  ExpectQuote(*q, Udp4(), false);
}

}  // namespace
}  // namespace tarnd::probe

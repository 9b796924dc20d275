/*
 * Table-driven checks of how incoming packets become match keys and answer details. They start
 * with the key type itself, which must treat equivalent addresses alike, then cover ICMP
 * classification, the keys rebuilt from a quoted probe, and the functions that combine these into
 * an answer for ICMP and TCP. The key lists are compared in order, because the matching core tries
 * an answer's keys from first to last. The last test covers the nonzero random number helper. No
 * sockets are needed: packet fields and times are passed in directly.
 */
#include "probe/match/answer.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "probe/result.h"

// GCC 12 warns about members left out of designated initializers, which is
// exactly what these tables rely on (every other field keeps its default).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarnd::probe {
namespace {

// Dereferences the parse result unchecked, so it may only be given literals that parse.
IpAddr A(std::string_view s) { return *IpAddr::Parse(s); }

TEST(MatchKeyTest, EqualityAndHash) {
  struct Case {
    const char* name;
    matchKey x, y;
    bool equal;
  };
  const IpAddr d4 = A("192.0.2.1");
  // Each unequal pair differs in one aspect, so a failure names the part the key ignores. The IP
  // ID row shows why the base is added: checksum 7 and identification 7 must remain different keys
  // for the same ports.
  const Case cases[] = {
      {"same udp", udpKey(d4, 1, 2, 3), udpKey(A("192.0.2.1"), 1, 2, 3), true},
      {"mapped is ipv4", udpKey(A("::ffff:192.0.2.1"), 1, 2, 0), udpKey(d4, 1, 2, 0), true},
      {"zone dropped", tcpKey(A("fe80::1%eth0"), 1, 2, 0), tcpKey(A("fe80::1"), 1, 2, 0), true},
      {"udp vs tcp", udpKey(d4, 1, 2, 0), tcpKey(d4, 1, 2, 0), false},
      {"other dst", udpKey(d4, 1, 2, 0), udpKey(A("192.0.2.2"), 1, 2, 0), false},
      {"sport", udpKey(d4, 1, 2, 0), udpKey(d4, 9, 2, 0), false},
      {"dport", udpKey(d4, 1, 2, 0), udpKey(d4, 1, 9, 0), false},
      {"checksum vs ip id", udpKey(d4, 1, 2, 7), udpKey(d4, 1, 2, kIPIDKeyBase + 7), false},
      {"ports swapped", tcpKey(d4, 1, 2, 0), tcpKey(d4, 2, 1, 0), false},
      {"echo same", echoKey(false, 5, 6), echoKey(false, 5, 6), true},
      {"echo family", echoKey(false, 5, 6), echoKey(true, 5, 6), false},
      {"echo id/seq swapped", echoKey(false, 5, 6), echoKey(false, 6, 5), false},
      {"::1 vs ipv4", udpKey(A("::1"), 1, 2, 0), udpKey(A("0.0.0.1"), 1, 2, 0), false},
  };
  matchKeyHash hash;
  for (const Case& c : cases) {
    EXPECT_EQ(c.x == c.y, c.equal) << c.name;
    // Hashes are compared for equal keys only; unequal keys may share a hash without breaking an
    // unordered map.
    if (c.equal) {
      EXPECT_EQ(hash(c.x), hash(c.y)) << c.name;
    }
  }
  EXPECT_EQ(udpKey(A("::ffff:192.0.2.1"), 1, 2, 0).v6, false);
  EXPECT_EQ(udpKey(A("2001:db8::1"), 1, 2, 0).v6, true);
  EXPECT_EQ(udpKey(A("fe80::1%eth0"), 1, 2, 0).Dst(), A("fe80::1"));
  // An echo key is built from family, identifier and sequence alone, so it has no destination to
  // give back.
  EXPECT_FALSE(echoKey(true, 1, 2).Dst().valid());
}

TEST(MatchKeyTest, AddrKey) {
  EXPECT_EQ(addrKey(A("::ffff:10.66.0.1")), A("10.66.0.1"));
  EXPECT_EQ(addrKey(A("fe80::1%lo")), A("fe80::1"));
  EXPECT_EQ(addrKey(A("2001:db8::1")), A("2001:db8::1"));
  // An unset address passes through as unset, so callers can normalise before they test for
  // validity.
  EXPECT_FALSE(addrKey(IpAddr()).valid());
}

TEST(MatchKeyTest, HashSpreadsNeighbouringKeys) {
  // Sequence numbers differ in low bits only; they must not collide.
  std::unordered_set<size_t> seen;
  matchKeyHash hash;
  // Walks the whole 16-bit sequence range under one identifier. A single collision would leave
  // 65535 distinct hashes and fail the size check.
  for (int i = 0; i < 65536; ++i) seen.insert(hash(echoKey(false, 77, static_cast<uint16_t>(i))));
  EXPECT_EQ(seen.size(), 65536u);
}

// ICMPv6 codes are translated to their IPv4 counterparts so that results of both families read
// alike: port unreachable is code 4 in ICMPv6 but is reported as 3.
TEST(KindOfTest, Table) {
  struct Case {
    bool v6;
    int type, code;
    std::optional<answerKind> want;
  };
  // Code 256 stands for a parameter problem in both families. It lies outside the 8-bit range of a
  // code on the wire, so it cannot be mistaken for one. Type numbers depend on the family: 129 is
  // a reply in IPv6 and nothing in IPv4.
  const Case cases[] = {
      {false, 0, 0, answerKind{kKindReply, 0}},
      {false, 0, 9, answerKind{kKindReply, 0}},
      {false, 3, 3, answerKind{kKindUnreach, 3}},
      {false, 3, 13, answerKind{kKindUnreach, 13}},
      {false, 11, 0, answerKind{kKindTTL, 0}},
      {false, 11, 1, answerKind{kKindTTL, 1}},
      {false, 12, 0, answerKind{kKindUnreach, 256}},
      {false, 8, 0, std::nullopt},
      {false, 5, 1, std::nullopt},
      {false, 129, 0, std::nullopt},
      {true, 129, 0, answerKind{kKindReply, 0}},
      {true, 1, 0, answerKind{kKindUnreach, 0}},
      {true, 1, 1, answerKind{kKindUnreach, 13}},
      {true, 1, 2, answerKind{kKindUnreach, 1}},
      {true, 1, 3, answerKind{kKindUnreach, 1}},
      {true, 1, 4, answerKind{kKindUnreach, 3}},
      {true, 1, 5, answerKind{kKindUnreach, 13}},
      {true, 1, 6, answerKind{kKindUnreach, 13}},
      {true, 1, 7, answerKind{kKindUnreach, 5}},
      {true, 1, 8, answerKind{kKindUnreach, 5}},
      {true, 1, 9, answerKind{kKindUnreach, 1}},
      {true, 2, 0, answerKind{kKindUnreach, 4}},
      {true, 3, 1, answerKind{kKindTTL, 1}},
      {true, 4, 2, answerKind{kKindUnreach, 256}},
      {true, 128, 0, std::nullopt},
      {true, 0, 0, std::nullopt},
      {true, 11, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kindOf(c.v6, c.type, c.code), c.want) << c.v6 << " " << c.type << "/" << c.code;
  }
}

// The keys go from most specific to least. Transport says how many bytes of the transport header
// were quoted: 4 cover the ports, 8 also reach the TCP sequence or UDP checksum. Fields beyond
// that length must be ignored even when they hold a value.
TEST(QuoteKeysTest, Table) {
  const IpAddr d4 = A("192.0.2.1"), d6 = A("2001:db8::1");
  struct Case {
    const char* name;
    quoteFields q;
    std::vector<matchKey> want;
  };
  // For the full IPv4 UDP quote, checksum 77 comes first, then 0x10000 + 40 from the
  // identification, then the bare ports with 0. With 4 bytes the checksum key disappears but the
  // identification key stays, since that comes from the IP header. IPv6 has no such middle key.
  const Case cases[] = {
      {"echo v4", {.Proto = 1, .Transport = 8, .ICMPType = 8, .ICMPID = 7, .ICMPSeq = 9},
       {echoKey(false, 7, 9)}},
      {"echo v6", {.IPv6 = true, .Proto = 58, .Transport = 8, .ICMPType = 128, .ICMPID = 7, .ICMPSeq = 9},
       {echoKey(true, 7, 9)}},
      {"echo short", {.Proto = 1, .Transport = 4, .ICMPType = 8}, {}},
      {"not an echo request", {.Proto = 1, .Transport = 8, .ICMPType = 0}, {}},
      {"v6 type in v4", {.Proto = 1, .Transport = 8, .ICMPType = 128}, {}},
      {"tcp with seq",
       {.Dst = d4, .Proto = 6, .Transport = 8, .SrcPort = 1, .DstPort = 2, .TCPSeq = 99},
       {tcpKey(d4, 1, 2, 99), tcpKey(d4, 1, 2, 0)}},
      {"tcp seq 0", {.Dst = d4, .Proto = 6, .Transport = 8, .SrcPort = 1, .DstPort = 2},
       {tcpKey(d4, 1, 2, 0)}},
      {"tcp 4 bytes", {.Dst = d4, .Proto = 6, .Transport = 4, .SrcPort = 1, .DstPort = 2, .TCPSeq = 5},
       {tcpKey(d4, 1, 2, 0)}},
      {"tcp 3 bytes", {.Dst = d4, .Proto = 6, .Transport = 3}, {}},
      {"udp v4 full",
       {.Dst = d4, .Proto = 17, .ID = 40, .Transport = 8, .SrcPort = 1, .DstPort = 2, .UDPChecksum = 77},
       {udpKey(d4, 1, 2, 77), udpKey(d4, 1, 2, 0x10000 + 40), udpKey(d4, 1, 2, 0)}},
      {"udp v4 checksum 0",
       {.Dst = d4, .Proto = 17, .ID = 40, .Transport = 8, .SrcPort = 1, .DstPort = 2},
       {udpKey(d4, 1, 2, 0x10000 + 40), udpKey(d4, 1, 2, 0)}},
      {"udp v4 4 bytes",
       {.Dst = d4, .Proto = 17, .ID = 3, .Transport = 4, .SrcPort = 1, .DstPort = 2, .UDPChecksum = 77},
       {udpKey(d4, 1, 2, 0x10000 + 3), udpKey(d4, 1, 2, 0)}},
      {"udp v6",
       {.IPv6 = true, .Dst = d6, .Proto = 17, .Transport = 8, .SrcPort = 1, .DstPort = 2, .UDPChecksum = 77},
       {udpKey(d6, 1, 2, 77), udpKey(d6, 1, 2, 0)}},
      {"udp 2 bytes", {.Dst = d4, .Proto = 17, .Transport = 2}, {}},
      {"unknown walk", {.Dst = d6, .Proto = -1, .Transport = 8}, {}},
      {"gre", {.Dst = d4, .Proto = 47, .Transport = 8}, {}},
  };
  // Vector equality checks length and order too, so an extra or misplaced fallback key fails.
  for (const Case& c : cases) EXPECT_EQ(quoteKeys(c.q), c.want) << c.name;
}

TEST(IcmpAnswerTest, BuildsKeysAndInfo) {
  const WallTime at = FromUnixMillis(5000), stamp = FromUnixMillis(4999);
  // Echo reply through an IPv4 socket: From and TTL from the IP header.
  icmpFields reply{.HasIPHeader = true, .Src = A("192.0.2.9"), .TTL = 57, .Type = 0, .ID = 3, .Seq = 4};
  auto r = icmpAnswer(reply, A("198.51.100.1"), at, 200, stamp);
  EXPECT_EQ(r.keys, std::vector<matchKey>{echoKey(false, 3, 4)});
  EXPECT_EQ(r.info.Kind, "reply");
  EXPECT_EQ(r.info.From, A("192.0.2.9"));
  EXPECT_EQ(r.info.ReplyTTL, 57);
  EXPECT_EQ(r.info.At, at);
  EXPECT_EQ(r.info.Stamp, stamp);
  // A reply quotes nothing, and the unset destination makes the core skip its destination
  // comparison.
  EXPECT_FALSE(r.info.QuotedDst.valid());

  // Time exceeded over IPv6: From is the socket's sender without zone, the
  // hop limit comes from the control data, the quote gives the keys.
  icmpFields ttl{.IPv6 = true, .Type = 3, .Code = 0, .MTU = 0, .MPLSLabels = {16, 24001},
                 .Quote = quoteFields{.IPv6 = true, .Dst = A("2001:db8::5"), .Proto = 17,
                                      .Transport = 8, .SrcPort = 40000, .DstPort = 33434}};
  r = icmpAnswer(ttl, A("fe80::1%eth0"), at, 63, {});
  // The quote has 8 bytes but checksum 0, so only the key with 0 remains.
  EXPECT_EQ(r.keys, std::vector<matchKey>{udpKey(A("2001:db8::5"), 40000, 33434, 0)});
  EXPECT_EQ(r.info.Kind, "ttl");
  EXPECT_EQ(r.info.From, A("fe80::1"));
  EXPECT_EQ(r.info.ReplyTTL, 63);
  EXPECT_EQ(r.info.MPLS, (std::vector<int>{16, 24001}));
  EXPECT_EQ(r.info.QuotedDst, A("2001:db8::5"));

  // Fragmentation needed carries the MTU.
  icmpFields frag{.HasIPHeader = true, .Src = A("10.66.0.1"), .TTL = 64, .Type = 3, .Code = 4, .MTU = 1400,
                  .Quote = quoteFields{.Dst = A("192.0.2.1"), .Proto = 1, .Transport = 8,
                                       .ICMPType = 8, .ICMPID = 1, .ICMPSeq = 2}};
  // Sender and hop limit are left empty because the IP header supplies both.
  r = icmpAnswer(frag, {}, at, 0, {});
  EXPECT_EQ(r.keys, std::vector<matchKey>{echoKey(false, 1, 2)});
  EXPECT_EQ(r.info.MTU, 1400);
  EXPECT_EQ(r.info.Code, 4);

  // Ignored: an unknown type, an error without a quote, a quote without keys.
  EXPECT_TRUE(icmpAnswer({.Type = 5}, {}, at, 0, {}).keys.empty());
  EXPECT_TRUE(icmpAnswer({.Type = 11}, {}, at, 0, {}).keys.empty());
  EXPECT_TRUE(icmpAnswer({.Type = 11, .Quote = quoteFields{.Proto = 47, .Transport = 8}}, {}, at, 0, {})
                  .keys.empty());
}

TEST(TcpAnswerTest, Table) {
  const IpAddr them = A("192.0.2.1"), us = A("10.66.0.2");
  struct Case {
    uint8_t flags;
    std::optional<std::string_view> kind;
    bool synack;
  };
  // RST wins over other bits: 0x16 is SYN, ACK and RST together and still counts as a reset. A
  // lone SYN, a lone ACK, or ACK with PSH or FIN is no answer to a probe.
  const Case cases[] = {
      {0x04, kKindRst, false}, {0x14, kKindRst, false}, {0x16, kKindRst, false},
      {0x12, kKindSynAck, true}, {0x02, std::nullopt, false}, {0x10, std::nullopt, false},
      {0x18, std::nullopt, false}, {0x11, std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto r = tcpAnswer(FromUnixMillis(1), FromUnixMillis(2), them, us, 443, 50000, 777, 1001,
                       c.flags, 55);
    // Must be fatal, because the checks below dereference both optionals and rely on them being
    // set together.
    ASSERT_EQ(r.has_value(), c.kind.has_value()) << int(c.flags);
    if (!r) continue;
    EXPECT_EQ(r->info.Kind, *c.kind);
    EXPECT_EQ(r->synack, c.synack);
    // The key is in the probe's direction, so the packet's ports 443 and 50000 change places. The
    // SYN uses up one sequence number, so acknowledgement 1001 points back to 1000.
    EXPECT_EQ(r->key, tcpKey(them, 50000, 443, 1000));
    EXPECT_EQ(r->info.From, them);
    EXPECT_EQ(r->info.ReplyTTL, 55);
    EXPECT_EQ(r->info.At, FromUnixMillis(1));
    EXPECT_EQ(r->info.Stamp, FromUnixMillis(2));
  }
  // An acknowledgement of 0 belongs to the initial sequence 0xFFFFFFFF.
  auto wrap = tcpAnswer({}, {}, them, us, 443, 50000, 0, 0, 0x12, 64);
  // Needs unsigned 32-bit arithmetic, where 0 - 1 wraps to 0xFFFFFFFF.
  EXPECT_EQ(wrap->key, tcpKey(them, 50000, 443, 0xFFFFFFFFu));
}

TEST(RandNonZero32Test, DrawsAgainWhileZeroAndTakesHighHalf) {
  // The first draw is nonzero as a whole but has an empty high half, so accepting it would show
  // that the wrong half is tested.
  std::vector<uint64_t> draws = {0x00000000FFFFFFFFull, 0x0, 0x12345678ABCDEF01ull};
  size_t i = 0;
  EXPECT_EQ(randNonZero32([&] { return draws[i++]; }), 0x12345678u);
  // Exactly three draws: two rejected, and none taken after the first usable one.
  EXPECT_EQ(i, 3u);
  for (int n = 0; n < 1000; ++n) EXPECT_NE(randNonZero32(), 0u);
}

}  // namespace
}  // namespace tarnd::probe

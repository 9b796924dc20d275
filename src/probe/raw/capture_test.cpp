// The capture path's pure parts: the kernel filter (run by a small classic
// BPF interpreter), the ring-block walker, link-layer unwrapping and the
// TCP fields of captured packets, on fixtures built by hand.
#include <linux/if_arp.h>
#include <linux/if_packet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "probe/packet/build.h"
#include "probe/packet/fixtures_for_tests.h"
#include "probe/raw/capture_filter.h"
#include "probe/raw/capture_record.h"
#include "probe/raw/captured_tcp.h"

namespace tarnd::probe {
namespace {

using fixtures::Bytes;

// Runs a classic BPF program the way the kernel does for the instructions
// the capture filter uses; a load past the packet ends it with 0.
uint32_t RunFilter(const std::vector<sock_filter>& prog, std::span<const uint8_t> pkt) {
  // These stand for the two classic BPF registers: a is the accumulator the jumps compare, x the
  // index that indirect loads add to their offset.
  uint32_t a = 0, x = 0;
  auto load = [&](uint32_t at, int size, bool& ok) -> uint32_t {
    // The whole load must fit: two bytes at offset 19 of a 20-byte packet need 21, so the load
    // fails instead of reading past the span.
    ok = at + size <= pkt.size();
    if (!ok) return 0;
    return size == 1 ? pkt[at] : (uint32_t{pkt[at]} << 8) | pkt[at + 1];
  };
  for (size_t pc = 0; pc < prog.size(); ++pc) {
    const sock_filter& f = prog[pc];
    bool ok = true;
    switch (f.code) {
      case BPF_LD | BPF_B | BPF_ABS: a = load(f.k, 1, ok); break;
      case BPF_LD | BPF_H | BPF_ABS: a = load(f.k, 2, ok); break;
      case BPF_LD | BPF_H | BPF_IND: a = load(x + f.k, 2, ok); break;
      // This turns the first byte of an IPv4 header into its length: 0x45 has a low nibble of 5,
      // so x becomes 20 and an indirect load counts from the transport header.
      case BPF_LDX | BPF_B | BPF_MSH: x = 4 * (load(f.k, 1, ok) & 0xF); break;
      case BPF_ALU | BPF_RSH | BPF_K: a >>= f.k; break;
      // The loop's ++pc still runs after a jump, so an offset of 0 goes on to the next
      // instruction, which is how classic BPF counts its jumps.
      case BPF_JMP | BPF_JEQ | BPF_K: pc += a == f.k ? f.jt : f.jf; break;
      case BPF_JMP | BPF_JGE | BPF_K: pc += a >= f.k ? f.jt : f.jf; break;
      case BPF_JMP | BPF_JGT | BPF_K: pc += a > f.k ? f.jt : f.jf; break;
      case BPF_JMP | BPF_JSET | BPF_K: pc += (a & f.k) != 0 ? f.jt : f.jf; break;
      case BPF_RET | BPF_K: return f.k;
      // An instruction the interpreter does not know fails the test, so a change to the filter
      // that uses a new one must add it here.
      default: ADD_FAILURE() << "instruction " << f.code; return 0;
    }
    if (!ok) return 0;
  }
  ADD_FAILURE() << "ran off the end of the program";
  return 0;
}

const IpAddr kUs4 = IpAddr::V4({10, 66, 0, 2});
const IpAddr kThem4 = IpAddr::V4({10, 66, 9, 9});
const IpAddr kUs6 = *IpAddr::Parse("fd66::2");
const IpAddr kThem6 = *IpAddr::Parse("fd66:9::9");

// A SYN-ACK from port 443 with sequence 7 and acknowledgement 1001. A different proto changes what
// the IP header claims while the bytes behind it stay TCP. fragField is written over bytes 6 and 7
// in network order: 0x2000 is the more-fragments bit at offset 0, and 0x0010 is offset 16 in units
// of 8, so byte 128 of the datagram.
std::vector<uint8_t> SynAck4(uint16_t dport, uint8_t proto = 6, uint16_t fragField = 0) {
  auto tcp = buildTCP(kThem4, kUs4, 443, dport, 7, 1001, 0x12, 1000);
  auto p = buildIPv4(kThem4, kUs4, proto, 60, false, 1, tcp, false);
  p[6] = static_cast<uint8_t>(fragField >> 8);
  p[7] = static_cast<uint8_t>(fragField);
  return p;
}

// An IPv6 packet: fixed header, then `ext` (extension headers, first
// next-header `next`), then a TCP SYN-ACK to `dport`.
std::vector<uint8_t> SynAck6(uint16_t dport, uint8_t next = 6, std::vector<uint8_t> ext = {}) {
  auto tcp = buildTCP(kThem6, kUs6, 443, dport, 7, 1001, 0x12, 1000);
  std::vector<uint8_t> p(40);
  p[0] = 0x60;
  // The IPv6 payload length counts the extension headers as well as the TCP segment, but not the
  // fixed 40 bytes.
  const size_t len = ext.size() + tcp.size();
  p[4] = static_cast<uint8_t>(len >> 8);
  p[5] = static_cast<uint8_t>(len);
  p[6] = next;
  // The hop limit of 61 comes back as TTL in the parsing test below.
  p[7] = 61;
  std::memcpy(&p[8], kThem6.bytes().data(), 16);
  std::memcpy(&p[24], kUs6.bytes().data(), 16);
  p.insert(p.end(), ext.begin(), ext.end());
  p.insert(p.end(), tcp.begin(), tcp.end());
  return p;
}

// The first byte names what follows, 6 for TCP or 0x11 for UDP. The length byte 0 means 8 bytes in
// total, and 01 04 is a padding option that fills the rest.
const std::vector<uint8_t> kHopByHopToTCP = Bytes("06 00 01 04 00 00 00 00");
const std::vector<uint8_t> kHopByHopToUDP = Bytes("11 00 01 04 00 00 00 00");

// The text after the two addresses holds any VLAN tags and then the EtherType, so "08 00" makes a
// 14-byte header and "81 00 00 05 08 00" an 18-byte one.
std::vector<uint8_t> Ether(std::vector<uint8_t> ip, const char* typeAndTags) {
  auto f = Bytes("02 00 00 00 00 01 02 00 00 00 00 02");
  auto t = Bytes(typeAndTags);
  f.insert(f.end(), t.begin(), t.end());
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

// A pass is the snap length returned by the program, not a plain true, so the test compares the
// exact number. The cases sit on both sides of each port limit: 16384 and 32767 pass, 16383 and
// 32768 do not.
TEST(CaptureFilter, PassesOnlyTCPToTheRawPortRange) {
  constexpr uint32_t kSnap = 128;
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    bool pass;
  };
  const std::vector<Case> cases = {
      {"IPv4 to 16384", SynAck4(16384), true},
      {"IPv4 to 32767", SynAck4(32767), true},
      {"IPv4 to 16383", SynAck4(16383), false},
      {"IPv4 to 32768", SynAck4(32768), false},
      {"IPv4 UDP", SynAck4(20000, 17), false},
      {"IPv4 later fragment", SynAck4(20000, 6, 0x0010), false},
      {"IPv4 first fragment, more to come", SynAck4(20000, 6, 0x2000), true},
      {"IPv6 to 16384", SynAck6(16384), true},
      {"IPv6 to 32768", SynAck6(32768), false},
      // The walk over extension headers is user space's: passed, then
      // parsed (or dropped) there.
      {"IPv6 behind hop-by-hop", SynAck6(20000, 0, kHopByHopToTCP), true},
      {"IPv6 UDP", SynAck6(20000, 17), false},
      {"not IP", Bytes("00 01 02 03"), false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunFilter(tcpCaptureFilter(0, kRawPortLow, kRawPortHigh, kSnap), c.pkt),
              c.pass ? kSnap : 0u);
    // Behind an Ethernet header the same program shifted by 14 bytes.
    auto frame = Ether(c.pkt, "08 00");
    // The EtherType is 08 00 even for the IPv6 cases that must pass, so the program has to go by
    // the IP header and not by the Ethernet type. The snap length grows by 14 so that as much of
    // the IP packet is kept as without the link header.
    EXPECT_EQ(RunFilter(tcpCaptureFilter(14, kRawPortLow, kRawPortHigh, kSnap + 14), frame),
              c.pass ? kSnap + 14 : 0u);
  }
  // This packet passes the capture filter, so the 0 comes from the drop-all program and not from
  // the packet.
  EXPECT_EQ(RunFilter(dropAllFilter(), SynAck4(20000)), 0u);
}

TEST(CaptureFilter, TCPFromIPReadsThroughExtensionHeaders) {
  auto seg = tcpFromIP(SynAck6(20000, 0, kHopByHopToTCP));
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->Src, kThem6);
  EXPECT_EQ(seg->Dst, kUs6);
  EXPECT_EQ(seg->SrcPort, 443);
  EXPECT_EQ(seg->DstPort, 20000);
  EXPECT_EQ(seg->Seq, 7u);
  EXPECT_EQ(seg->Ack, 1001u);
  EXPECT_EQ(seg->Flags, 0x12);
  EXPECT_EQ(seg->TTL, 61);
  // A hand-written answer: hop-by-hop and destination options, then a RST.
  auto rst = Bytes(
      "60 00 00 00 00 24 00 3d fd 66 00 09 00*11 09 fd 66 00*13 02 "
      "3c 00 01 04 00 00 00 00 06 00 01 04 00 00 00 00 "
      "20 fb 40 07 00 00 00 00 12 34 56 79 50 14 00 00 00 00 00 00");
  // The payload length 0x24 is 36: two 8-byte extension headers and a 20-byte TCP header. Ports
  // 0x20fb and 0x4007 are 8443 and 16391, and 0x14 is RST with ACK.
  seg = tcpFromIP(rst);
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->SrcPort, 8443);
  EXPECT_EQ(seg->DstPort, 16391);
  EXPECT_EQ(seg->Ack, 0x12345679u);
  EXPECT_EQ(seg->Flags, 0x14);

  // The kernel filter lets a hop-by-hop packet through without looking behind it, so UDP hidden
  // there has to be turned away at this step.
  EXPECT_FALSE(tcpFromIP(SynAck6(20000, 0, kHopByHopToUDP)));
  auto cut = SynAck4(20000);
  cut.resize(20 + 13);  // the flags byte missing
  EXPECT_FALSE(tcpFromIP(cut));
  // A later fragment begins in the middle of the segment, so its first bytes must not be read as
  // ports.
  EXPECT_FALSE(tcpFromIP(SynAck4(20000, 6, 0x0010)));
}

TEST(CaptureRecord, LinkPayloadUnwrapsFrames) {
  const auto ip4 = SynAck4(20000);
  const auto ip6 = SynAck6(20000);
  struct Case {
    const char* name;
    uint16_t link;
    std::vector<uint8_t> frame;
    std::optional<std::vector<uint8_t>> want;
  };
  const std::vector<Case> cases = {
      {"Ethernet IPv4", ARPHRD_ETHER, Ether(ip4, "08 00"), ip4},
      {"Ethernet IPv6", ARPHRD_ETHER, Ether(ip6, "86 dd"), ip6},
      {"802.1Q tag", ARPHRD_ETHER, Ether(ip4, "81 00 00 05 08 00"), ip4},
      {"802.1ad and 802.1Q tags", ARPHRD_ETHER, Ether(ip6, "88 a8 00 07 81 00 00 05 86 dd"), ip6},
      {"loopback", ARPHRD_LOOPBACK, Ether(ip4, "08 00"), ip4},
      {"raw IP", ARPHRD_NONE, ip6, ip6},
      {"ARP", ARPHRD_ETHER, Ether(ip4, "08 06"), std::nullopt},
      {"tag cut short", ARPHRD_ETHER, Bytes("02*12 81 00 00"), std::nullopt},
      {"short frame", ARPHRD_ETHER, Bytes("02*13"), std::nullopt},
      {"IPv4 type, no IP inside", ARPHRD_ETHER, Ether(Bytes("15 00"), "08 00"), std::nullopt},
      {"nothing after the header", ARPHRD_ETHER, Ether({}, "08 00"), std::nullopt},
      {"unknown link type", ARPHRD_IEEE80211, Ether(ip4, "08 00"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = linkPayload(c.link, c.frame);
    // This has to be an ASSERT: once both sides agree, a present result means c.want may be
    // dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), *c.want);
    }
  }
  EXPECT_EQ(*linkHeaderLen(ARPHRD_ETHER), 14u);
  EXPECT_EQ(*linkHeaderLen(ARPHRD_NONE), 0u);
  EXPECT_EQ(linkHeaderLen(ARPHRD_IEEE80211).error().message(), "unsupported link type 801");
}

// A ring block as the kernel lays it out: descriptor, then records each
// with its header, link address and frame.
struct BlockBuilder {
  // The buffer starts zeroed, so the packet count begins at 0. add() does not grow it or check for
  // room, so the records of a test must fit in 4096 bytes.
  std::vector<uint8_t> b = std::vector<uint8_t>(4096);
  size_t at = 64;  // the first record, after the descriptor
  // Points into b, so a copied builder still carries a pointer into the buffer of the original.
  uint32_t* last_next = nullptr;

  tpacket_hdr_v1& hdr() { return reinterpret_cast<tpacket_block_desc*>(b.data())->hdr.bh1; }
  BlockBuilder() {
    hdr().offset_to_first_pkt = static_cast<uint32_t>(at);
    hdr().blk_len = static_cast<uint32_t>(b.size());
  }
  void add(uint32_t sec, uint32_t nsec, uint8_t pkttype, std::span<const uint8_t> frame) {
    auto* h = reinterpret_cast<tpacket3_hdr*>(b.data() + at);
    // The frame starts after the aligned record header and the aligned link address: 48 bytes,
    // then 20 more, make 68, rounded up to 80 by the 16-byte alignment.
    const size_t mac = TPACKET_ALIGN(TPACKET_ALIGN(sizeof(tpacket3_hdr)) + sizeof(sockaddr_ll));
    h->tp_sec = sec;
    h->tp_nsec = nsec;
    h->tp_snaplen = static_cast<uint32_t>(frame.size());
    h->tp_len = static_cast<uint32_t>(frame.size());
    h->tp_mac = static_cast<uint16_t>(mac);
    auto* ll = reinterpret_cast<sockaddr_ll*>(b.data() + at + TPACKET_ALIGN(sizeof(tpacket3_hdr)));
    ll->sll_hatype = ARPHRD_ETHER;
    ll->sll_pkttype = pkttype;
    std::memcpy(b.data() + at + mac, frame.data(), frame.size());
    // Offsets to the next record count from the start of this one. A 54-byte frame at 80 ends at
    // 134, and the next record begins at 144.
    const size_t next = TPACKET_ALIGN(mac + frame.size());
    h->tp_next_offset = static_cast<uint32_t>(next);
    last_next = &h->tp_next_offset;
    at += next;
    hdr().num_pkts++;
  }
};

TEST(CaptureRecord, WalksTheRecordsOfABlock) {
  const auto f1 = Ether(SynAck4(20000), "08 00");
  const auto f2 = Ether(SynAck6(20001), "86 dd");
  BlockBuilder blk;
  blk.add(1700000000, 5, PACKET_HOST, f1);
  blk.add(1700000001, 999999999, PACKET_OUTGOING, f2);
  *blk.last_next = 0;  // the kernel's last record

  std::vector<captureRecord> got;
  EXPECT_EQ(walkCaptureBlock(blk.b, [&](const captureRecord& r) { got.push_back(r); }), 2u);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Stamp, WallTime(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5)));
  EXPECT_EQ(got[0].LinkType, ARPHRD_ETHER);
  EXPECT_EQ(got[0].PktType, PACKET_HOST);
  EXPECT_EQ(std::vector<uint8_t>(got[0].Frame.begin(), got[0].Frame.end()), f1);
  EXPECT_EQ(got[1].PktType, PACKET_OUTGOING);
  EXPECT_EQ(std::vector<uint8_t>(got[1].Frame.begin(), got[1].Frame.end()), f2);

  // Damaged blocks: the walk stops before the first record that does not fit.
  struct Damage {
    const char* name;
    std::function<void(BlockBuilder&)> apply;
    size_t walked;
  };
  // Each entry breaks one field of a sound two-record block. With nine records claimed, the zero
  // next offset still ends the walk at 2. For the cut block, a 74-byte second frame would end 154
  // bytes into its record, padded to 160, so taking 8 off leaves it 2 bytes short.
  const std::vector<Damage> damages = {
      {"more records claimed than present", [](BlockBuilder& b) { b.hdr().num_pkts = 9; }, 2},
      {"block length cuts the second frame",
       [](BlockBuilder& b) { b.hdr().blk_len = static_cast<uint32_t>(b.at - 8); }, 1},
      {"first record past the end", [](BlockBuilder& b) { b.hdr().offset_to_first_pkt = 5000; }, 0},
      {"first record inside the descriptor",
       [](BlockBuilder& b) { b.hdr().offset_to_first_pkt = 4; }, 0},
      {"captured length past the block",
       [](BlockBuilder& b) { reinterpret_cast<tpacket3_hdr*>(&b.b[64])->tp_snaplen = 1u << 31; },
       0},
      {"frame offset past the block",
       [](BlockBuilder& b) { reinterpret_cast<tpacket3_hdr*>(&b.b[64])->tp_mac = 0xFFFF; }, 0},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    // Each case damages its own copy, so one fault cannot leak into the next.
    BlockBuilder b = blk;
    // The copied pointer would still write into blk, so it is cleared before the case runs.
    b.last_next = nullptr;
    d.apply(b);
    EXPECT_EQ(walkCaptureBlock(b.b, [](const captureRecord&) {}), d.walked);
  }
  // Ten bytes do not hold even the block descriptor, so the walker has to check the size before it
  // reads the record count.
  EXPECT_EQ(walkCaptureBlock(std::span<const uint8_t>(blk.b).first(10), [](auto&) {}), 0u);
}

}  // namespace
}  // namespace tarnd::probe

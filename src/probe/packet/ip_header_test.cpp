/*
 * Table tests for three readers of raw packet bytes: the whole-packet parser, the IPv4 header
 * reader and the walk over IPv6 extension headers. Bytes turns hex text into a vector, with
 * "00*18" standing for eighteen zero bytes. Bad input shows up differently in each: an optional
 * without a value, a sentinel error, or protocol -1 with the offset at the end of the packet.
 */
#include "probe/packet/ip_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe/packet/errors.h"
#include "probe/packet/fixtures_for_tests.h"

// GCC 12 warns about members left out of aggregate initializers even when
// the tables mean them to take their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarnd::probe {
namespace {

using fixtures::Bytes;

TEST(ParseIPPacket, CapturedPackets) {
  struct Case {
    const char* name;
    const char* hex;
    bool ok;
    bool ipv6;
    const char* src;
    const char* dst;
    int proto;
    int ttl;
    size_t payload_at;  // offset of the payload; it runs to the end of the buffer
  };
  const std::vector<Case> cases = {
      {"SYN-ACK over IPv4", fixtures::kCapSynAck4, true, false, "10.66.9.9", "10.66.0.2", 6, 61, 20},
      {"RST with Ethernet padding", fixtures::kCapRst4Padded, true, false, "10.66.9.9", "10.66.0.2",
       6, 61, 20},
      {"IPv4 options", fixtures::kCapOptions4, true, false, "10.66.9.9", "10.66.0.2", 6, 61, 24},
      {"first IPv4 fragment", fixtures::kCapFirstFragment4, true, false, "10.66.9.9", "10.66.0.2",
       6, 61, 20},
      {"non-first IPv4 fragment", fixtures::kCapNonFirst4, false},
      {"SYN-ACK over IPv6", fixtures::kCapSynAck6, true, true, "fd66:9::9", "fd66::2", 6, 61, 40},
      {"IPv6 destination options", fixtures::kCapDstOpts6, true, true, "fd66:9::9", "fd66::2", 6,
       61, 48},
      {"non-first IPv6 fragment", fixtures::kCapNonFirst6, false},
      {"IPv6 cut inside an extension header", fixtures::kCapCut6, false},
      {"empty", "", false},
      {"IPv4 of 19 bytes", "45 00*18", false},
      {"IPv4 header length below 20", "44 00*40", false},
      {"IPv6 of 39 bytes", "60 00*38", false},
      {"version 5", "50 00*60", false},
      {"version 0", "00*60", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> b = Bytes(c.hex);
    std::optional<IPPacket> p = parseIPPacket(b);
    ASSERT_EQ(p.has_value(), c.ok);
    // A rejected packet has no value to read, and its row leaves src and dst null.
    if (!c.ok) continue;
    EXPECT_EQ(p->IPv6, c.ipv6);
    EXPECT_EQ(p->Src.ToString(), c.src);
    EXPECT_EQ(p->Dst.ToString(), c.dst);
    EXPECT_EQ(p->Proto, c.proto);
    EXPECT_EQ(p->TTL, c.ttl);
    // Equal pointers show that the payload is a view into b, not a copy, so b has to outlive p.
    EXPECT_EQ(p->Payload.data(), b.data() + c.payload_at);
    EXPECT_EQ(p->Payload.size(), b.size() - c.payload_at);
  }
}

TEST(ParseIPv4Header, Fields) {
  // Options (IHL 6), id 0x1234, DF plus fragment offset 0x0123, TTL 7, UDP.
  const std::vector<uint8_t> b =
      Bytes("46 00 00 30 12 34 41 23 07 11 00 00 0a 42 00 02 0a 42 09 09 01 01 01 00 ff ff");
  // The total length field says 0x30 = 48 but the buffer holds 26 bytes; parsing is still expected
  // to succeed.
  auto h = parseIPv4Header(b);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->HeaderLen, 24u);
  EXPECT_EQ(h->ID, 0x1234);
  // Flags and offset share bytes 41 23: 0x4123 & 0x1FFF = 0x0123, and the 0x4000 bit is DF.
  EXPECT_EQ(h->FragOffset, 0x0123);
  EXPECT_EQ(h->TTL, 7);
  EXPECT_EQ(h->Proto, 17);
  EXPECT_EQ(h->Src.ToString(), "10.66.0.2");
  EXPECT_EQ(h->Dst.ToString(), "10.66.9.9");

  struct ErrorCase {
    const char* name;
    const char* hex;
    const Error& want;
  };
  // "65 00*19" has 20 bytes and a length nibble of 5, so its version is what fails. 0x44 means 4 *
  // 4 = 16 header bytes, below the minimum of 20; 0x4f means 15 * 4 = 60, more than the 40
  // supplied.
  const std::vector<ErrorCase> errors = {
      {"19 bytes", "45 00*18", kErrPacketTooShort},
      {"version 6", "65 00*19", kErrWrongIPVersion},
      {"header length 16", "44 00*19", kErrPacketTooShort},
      {"header length 60 in 40 bytes", "4f 00*39", kErrPacketTooShort},
  };
  for (const ErrorCase& c : errors) {
    SCOPED_TRACE(c.name);
    auto e = parseIPv4Header(Bytes(c.hex));
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(e.error().Is(c.want));
  }
}

TEST(IPv6Transport, WalksExtensionHeaders) {
  // These 6 bytes, the row's next header byte and the 33 bytes of addrs make up the 40-byte fixed
  // header.
  const std::string fixed = "60 00 00 00 00 00 ";  // then next header, hop limit, addresses
  const std::string addrs = "40 fd 66 00*13 01 fd 66 00*13 02 ";
  struct Case {
    const char* name;
    // Owns its text, because rows are joined from temporaries that a char pointer would outlive.
    std::string hex;
    int proto;
    size_t offset;  // 0 means "the packet size"
    bool first;
  };
  // An extension header spans (length byte + 1) * 8 bytes, so the hop-by-hop row ends at 40 + 16 =
  // 56. In a fragment header the low 3 bits are flags: 0x0001 is offset 0, a first fragment, while
  // 0x0008 >> 3 = 1 is a later one. Walks that are cut short still report a first fragment.
  const std::vector<Case> cases = {
      {"UDP", fixed + "11 " + addrs + "00*8", 17, 40, true},
      {"no transport bytes yet", fixed + "06 " + addrs, 6, 40, true},
      {"hop-by-hop of 16 bytes", fixed + "00 " + addrs + "3a 01 00*14 80 00", 58, 56, true},
      {"destination options, routing, TCP",
       fixed + "3c " + addrs + "2b 00 00*6 06 00 00*6 00*20", 6, 56, true},
      {"first fragment", fixed + "2c " + addrs + "11 00 00 01 00 00 00 01 00*8", 17, 48, true},
      {"later fragment", fixed + "2c " + addrs + "11 00 00 08 00 00 00 01 00*8", 17, 48, false},
      {"fragment header cut", fixed + "2c " + addrs + "11 00 00 08 00 00 00", -1, 0, true},
      {"extension header cut at 1 byte", fixed + "00 " + addrs + "11", -1, 0, true},
      {"extension runs past the end", fixed + "00 " + addrs + "11 01 00*6", -1, 0, true},
      {"extension ends exactly at the end", fixed + "00 " + addrs + "11 00 00*6", 17, 48, true},
      {"no next header", fixed + "3b " + addrs, 59, 40, true},
      {"39 bytes", "60 00*38", -1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> b = Bytes(c.hex);
    IPv6Transport t = ipv6Transport(b);
    EXPECT_EQ(t.Proto, c.proto);
    EXPECT_EQ(t.Offset, c.offset == 0 ? b.size() : c.offset);
    EXPECT_EQ(t.FirstFragment, c.first);
  }
}

}  // namespace
}  // namespace tarnd::probe

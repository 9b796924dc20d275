// Packet fixtures for tests and benchmarks. Most are built by hand from the
// RFC layouts (RFC 791, 792, 768, 4443, 4884, 4950, 8200, 9293) with checksums
// computed independently of our own code, so they check it rather than echo it;
// the last group was captured from a real kernel.
//
// Addresses: client 10.66.0.2 / fd66::2, router 10.66.1.1 / fd66:1::1,
// target 10.66.9.9 / fd66:9::9. Hex text: bytes as two hex digits separated
// by spaces; "xx*N" stands for N bytes of xx.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace tarnd::probe::fixtures {

// Decodes fixture hex text; aborts on a malformed fixture.
inline std::vector<uint8_t> Bytes(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    std::abort();
  };
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < hex.size()) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    if (i + 1 >= hex.size()) std::abort();
    const auto byte = static_cast<uint8_t>(digit(hex[i]) * 16 + digit(hex[i + 1]));
    i += 2;
    size_t repeat = 1;
    if (i < hex.size() && hex[i] == '*') {
      repeat = 0;
      for (++i; i < hex.size() && hex[i] >= '0' && hex[i] <= '9'; ++i) {
        repeat = repeat * 10 + static_cast<size_t>(hex[i] - '0');
      }
    }
    out.insert(out.end(), repeat, byte);
  }
  return out;
}

// Time exceeded (11/0) from router 10.66.1.1 as a raw socket delivers it
// (outer IPv4 header first), quoting the whole UDP probe 10.66.0.2:33000 ->
// 10.66.9.9:33434: IP id 0x1234, TTL 1, UDP checksum held at 0xbeef by the
// two compensation bytes that open its 12-byte payload.
inline constexpr char kTimeExceededUdp4Raw[] =
    "45 00 00 44 00 00 00 00 3f 01 66 33 0a 42 01 01 0a 42 00 02 "  // outer
    "0b 00 12 b4 00 00 00 00 "  // icmp
    "45 00 00 28 12 34 00 00 01 11 8a 03 0a 42 00 02 0a 42 09 09 "  // quoted ip
    "80 e8 82 9a 00 14 be ef "  // udp
    "f1 01 74 61 72 6e 6c 69 67 68 74 21";  // payload

// Time exceeded as a datagram socket delivers it (no IP header), quoting
// an echo request id 1234 seq 7 (IP id 0x2345).
inline constexpr char kTimeExceededEcho4[] =
    "0b 00 f4 ff 00 00 00 00 "  // icmp
    "45 00 00 28 23 45 00 00 01 01 79 02 0a 42 00 02 0a 42 09 09 "  // quoted ip
    "08 00 a3 42 04 d2 00 07 "  // echo
    "74 61 72 6e 6c 69 67 68 74 21 21 21";  // payload

// Time exceeded on a raw socket quoting a whole TCP SYN 10.66.0.2:40001 ->
// 10.66.9.9:443, seq 0x01020304, IP id 0x3456, DF.
inline constexpr char kTimeExceededTcp4Raw[] =
    "45 00 00 44 00 00 00 00 3f 01 66 33 0a 42 01 01 0a 42 00 02 "  // outer
    "0b 00 12 a9 00 00 00 00 "  // icmp
    "45 00 00 28 34 56 40 00 01 06 27 ec 0a 42 00 02 0a 42 09 09 "  // quoted ip
    "9c 41 01 bb 01 02 03 04 00 00 00 00 50 02 fa f0 f5 60 00 00";  // tcp

// Port unreachable (3/3) from the target 10.66.9.9, quoting the UDP probe as
// it arrived there (TTL 2).
inline constexpr char kPortUnreachable4Raw[] =
    "45 00 00 44 00 00 00 00 3e 01 5f 2b 0a 42 09 09 0a 42 00 02 "  // outer
    "03 03 1a b1 00 00 00 00 "  // icmp
    "45 00 00 28 12 34 00 00 02 11 89 03 0a 42 00 02 0a 42 09 09 "  // quoted ip
    "80 e8 82 9a 00 14 be ef "  // udp
    "f1 01 74 61 72 6e 6c 69 67 68 74 21";  // payload

// Fragmentation needed (3/4), next-hop MTU 1400, quoting a DF UDP probe.
inline constexpr char kFragNeeded4Raw[] =
    "45 00 00 44 00 00 00 00 3f 01 66 33 0a 42 01 01 0a 42 00 02 "  // outer
    "03 04 15 38 00 00 05 78 "  // icmp
    "45 00 00 28 12 34 40 00 01 11 4a 03 0a 42 00 02 0a 42 09 09 "  // quoted ip
    "80 e8 82 9a 00 14 be ef "  // udp
    "f1 01 74 61 72 6e 6c 69 67 68 74 21";  // payload

// Time exceeded whose quote is padded to 128 bytes and followed by an
// extension structure (version 2, valid checksum) with one MPLS label stack
// object: label 16001 TC 0 TTL 1, then label 299 TC 5 bottom TTL 1. The
// length byte is 0, as routers that predate the length field send it.
inline constexpr char kMpls4NoLength[] =
    "45 00 00 ac 00 00 00 00 3f 01 65 cb 0a 42 01 01 0a 42 00 02 "  // outer
    "0b 00 12 b4 00 00 00 00 "  // icmp
    "45 00 00 28 12 34 00 00 01 11 8a 03 0a 42 00 02 0a 42 09 09 "  // quoted ip
    "80 e8 82 9a 00 14 be ef "  // udp
    "f1 01 74 61 72 6e 6c 69 67 68 74 21 "  // payload
    "00*88 "  // padding to 128
    "20 00 0f f6 00 0c 01 01 03 e8 10 01 00 12 bb 01";  // extension

// The same with the length byte filled in: 32 words = 128 bytes.
inline constexpr char kMpls4Length32[] =
    "45 00 00 ac 00 00 00 00 3f 01 65 cb 0a 42 01 01 0a 42 00 02 "  // outer
    "0b 00 12 94 00 20 00 00 "  // icmp
    "45 00 00 28 12 34 00 00 01 11 8a 03 0a 42 00 02 0a 42 09 09 "  // quoted ip
    "80 e8 82 9a 00 14 be ef "  // udp
    "f1 01 74 61 72 6e 6c 69 67 68 74 21 "  // payload
    "00*88 "  // padding to 128
    "20 00 0f f6 00 0c 01 01 03 e8 10 01 00 12 bb 01";  // extension

// Mpls4NoLength with the extension checksum left 0 (not computed).
inline constexpr char kMpls4BadChecksum[] =
    "45 00 00 ac 00 00 00 00 3f 01 65 cb 0a 42 01 01 0a 42 00 02 "  // outer
    "0b 00 22 aa 00 00 00 00 "  // icmp
    "45 00 00 28 12 34 00 00 01 11 8a 03 0a 42 00 02 0a 42 09 09 "  // quoted ip
    "80 e8 82 9a 00 14 be ef "  // udp
    "f1 01 74 61 72 6e 6c 69 67 68 74 21 "  // payload
    "00*88 "  // padding to 128
    "20 00 00 00 00 0c 01 01 03 e8 10 01 00 12 bb 01";  // extension, checksum 0

// A length byte of 17 (68 bytes) while 100 quoted bytes follow: the
// original datagram is the first 68, the rest is not an extension.
inline constexpr char kLength17Of100[] =
    "45 00 00 80 00 00 00 00 3f 01 65 f7 0a 42 01 01 0a 42 00 02 "  // outer
    "0b 00 12 df 00 11 00 00 "  // icmp
    "45 00 00 64 12 34 00 00 01 11 89 c7 0a 42 00 02 0a 42 09 09 "  // quoted ip
    "80 e8 82 9a 00 50 ed 27 "  // udp
    "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 "  // payload 72
    "14 15 16 17 18 19 1a 1b 1c 1d 1e 1f 20 21 22 23 24 25 26 27 "
    "28 29 2a 2b 2c 2d 2e 2f 30 31 32 33 34 35 36 37 38 39 3a 3b "
    "3c 3d 3e 3f 40 41 42 43 44 45 46 47";

// A quote cut after 4 bytes of the UDP header (datagram socket form).
inline constexpr char kFourTransportBytes4[] =
    "0b 00 f1 7c 00 00 00 00 "  // icmp
    "45 00 00 28 12 34 00 00 01 11 8a 03 0a 42 00 02 0a 42 09 09 "  // quoted ip
    "80 e8 82 9a";  // udp cut

// A quote of a non-first fragment (offset 185 units = 1480 bytes).
inline constexpr char kNonFirstFragment4[] =
    "0b 00 e4 eb 00 00 00 00 "  // icmp
    "45 00 00 1c 12 34 00 b9 01 11 89 56 0a 42 00 02 0a 42 09 09 "  // quoted ip
    "01 02 03 04 05 06 07 08";  // data

// Echo reply id 1234 seq 7 from 10.66.9.9 on a raw socket (TTL 60).
inline constexpr char kEchoReply4Raw[] =
    "45 00 00 28 00 00 00 00 3c 01 61 47 0a 42 09 09 0a 42 00 02 "  // outer
    "00 00 ab 42 04 d2 00 07 "  // echo reply
    "74 61 72 6e 6c 69 67 68 74 21 21 21";  // data

// The same echo reply as a datagram socket delivers it.
inline constexpr char kEchoReply4[] =
    "00 00 ab 42 04 d2 00 07 "  // echo reply
    "74 61 72 6e 6c 69 67 68 74 21 21 21";  // data

// Parameter problem (12/0), pointer 20, quoting the UDP probe.
inline constexpr char kParamProblem4Raw[] =
    "45 00 00 44 00 00 00 00 3f 01 66 33 0a 42 01 01 0a 42 00 02 "  // outer
    "0c 00 fd b3 14 00 00 00 "  // icmp
    "45 00 00 28 12 34 00 00 01 11 8a 03 0a 42 00 02 0a 42 09 09 "  // quoted ip
    "80 e8 82 9a 00 14 be ef "  // udp
    "f1 01 74 61 72 6e 6c 69 67 68 74 21";  // payload

// A redirect (5/1): neither echo nor an error that probing reads.
inline constexpr char kRedirect4[] =
    "05 01 0c 73 0a 42 01 fe "  // icmp
    "45 00 00 28 12 34 00 00 01 11 8a 03 0a 42 00 02 0a 42 09 09 "  // quoted ip
    "80 e8 82 9a 00 14 be ef "  // udp
    "f1 01 74 61 72 6e 6c 69 67 68 74 21";  // payload

// Time exceeded whose outer header carries a router-alert option and whose
// quoted header carries 4 option bytes (both IHL 6).
inline constexpr char kIpOptions4Raw[] =
    "46 00 00 4c 00 00 00 00 3f 01 d1 26 0a 42 01 01 0a 42 00 02 "  // outer with options
    "94 04 00 00 "
    "0b 00 12 b4 00 00 00 00 "  // icmp
    "46 00 00 2c 12 34 00 00 01 11 86 fe 0a 42 00 02 0a 42 09 09 "  // quoted ip with options
    "01 01 01 00 "
    "80 e8 82 9a 00 14 be ef "  // udp
    "f1 01 74 61 72 6e 6c 69 67 68 74 21";  // payload

// ICMPv6 time exceeded (3/0) from fd66:1::1, quoting the UDP probe
// fd66::2:33000 -> fd66:9::9:33434, hop limit 1, UDP checksum held at 0xbeef.
inline constexpr char kTimeExceededUdp6[] =
    "03 00 90 bf 00 00 00 00 "  // icmpv6
    "60 00 00 00 00 14 11 01 "  // quoted ipv6
    "fd 66 00*13 02 "  //   source
    "fd 66 00 09 00 00 00 00 00 00 00 00 00 00 00 09 "  //   destination
    "80 e8 82 9a 00 14 be ef "  // udp
    "13 af 74 61 72 6e 6c 69 67 68 74 21";  // payload

// ICMPv6 time exceeded quoting an echo request id 1234 seq 7.
inline constexpr char kTimeExceededEcho6[] =
    "03 00 67 e8 00 00 00 00 "  // icmpv6
    "60 00 00 00 00 14 3a 01 "  // quoted ipv6
    "fd 66 00*13 02 "  //   source
    "fd 66 00 09 00 00 00 00 00 00 00 00 00 00 00 09 "  //   destination
    "80 00 30 12 04 d2 00 07 "  // echo
    "74 61 72 6e 6c 69 67 68 74 21 21 21";  // payload

// ICMPv6 time exceeded quoting a TCP SYN fd66::2:40001 -> fd66:9::9:443,
// seq 0x01020304.
inline constexpr char kTimeExceededTcp6[] =
    "03 00 9b b4 00 00 00 00 "  // icmpv6
    "60 00 00 00 00 14 06 01 "  // quoted ipv6
    "fd 66 00*13 02 "  //   source
    "fd 66 00 09 00 00 00 00 00 00 00 00 00 00 00 09 "  //   destination
    "9c 41 01 bb 01 02 03 04 00 00 00 00 50 02 fd 20 15 de 00 00";  // tcp

// Packet too big (2/0), MTU 1280, quoting the UDP probe.
inline constexpr char kPacketTooBig6[] =
    "02 00 8c bf 00 00 05 00 "  // icmpv6
    "60 00 00 00 00 14 11 01 "  // quoted ipv6
    "fd 66 00*13 02 "  //   source
    "fd 66 00 09 00 00 00 00 00 00 00 00 00 00 00 09 "  //   destination
    "80 e8 82 9a 00 14 be ef "  // udp
    "13 af 74 61 72 6e 6c 69 67 68 74 21";  // payload

// Port unreachable (1/4) from the target, quoting the probe at hop limit 3.
inline constexpr char kPortUnreachable6[] =
    "01 04 92 a9 00 00 00 00 "  // icmpv6
    "60 00 00 00 00 14 11 03 "  // quoted ipv6
    "fd 66 00*13 02 "  //   source
    "fd 66 00 09 00 00 00 00 00 00 00 00 00 00 00 09 "  //   destination
    "80 e8 82 9a 00 14 be ef "  // udp
    "13 af 74 61 72 6e 6c 69 67 68 74 21";  // payload

// Time exceeded quoting a probe with an 8-byte hop-by-hop header before UDP.
inline constexpr char kHopByHopUdp6[] =
    "03 00 8f ab 00 00 00 00 "  // icmpv6
    "60 00 00 00 00 1c 00 01 "  // quoted ipv6
    "fd 66 00*13 02 "  //   source
    "fd 66 00 09 00 00 00 00 00 00 00 00 00 00 00 09 "  //   destination
    "11 00 01 04 00 00 00 00 "  // hop-by-hop
    "80 e8 82 9a 00 14 be ef "  // udp
    "13 af 74 61 72 6e 6c 69 67 68 74 21";  // payload

// Time exceeded whose quote ends inside a 16-byte hop-by-hop header.
inline constexpr char kCutExtension6[] =
    "03 00 94 bb 00 00 00 00 "  // icmpv6
    "60 00 00 00 00 18 00 01 "  // quoted ipv6
    "fd 66 00*13 02 "  //   source
    "fd 66 00 09 00 00 00 00 00 00 00 00 00 00 00 09 "  //   destination
    "11 01 01 04 00 00 00 00";  // hop-by-hop of 16 bytes, cut at 8

// Time exceeded quoting a non-first fragment (offset 154 units).
inline constexpr char kNonFirstFragment6[] =
    "03 00 89 dd 00 00 00 00 "  // icmpv6
    "60 00 00 00 00 10 2c 01 "  // quoted ipv6
    "fd 66 00*13 02 "  //   source
    "fd 66 00 09 00 00 00 00 00 00 00 00 00 00 00 09 "  //   destination
    "11 00 04 d0 00 00 ca fe "  // fragment offset 154
    "01 02 03 04 05 06 07 08";  // data

// Time exceeded quoting a first fragment (offset 0, more fragments) of UDP.
inline constexpr char kFirstFragment6[] =
    "03 00 99 af 00 00 00 00 "  // icmpv6
    "60 00 00 00 00 1c 2c 01 "  // quoted ipv6
    "fd 66 00*13 02 "  //   source
    "fd 66 00 09 00 00 00 00 00 00 00 00 00 00 00 09 "  //   destination
    "11 00 00 01 00 00 ca fe "  // fragment offset 0, more
    "80 e8 82 9a 00 14 be ef "  // udp
    "13 af 74 61 72 6e 6c 69 67 68 74 21";  // payload

// ICMPv6 time exceeded with length 16 (x 8 = 128 bytes) and an extension
// holding one MPLS entry: label 24000 TC 1 bottom TTL 255.
inline constexpr char kMpls6Length16[] =
    "03 00 80 6f 10 00 00 00 "  // icmpv6
    "60 00 00 00 00 14 11 01 "  // quoted ipv6
    "fd 66 00*13 02 "  //   source
    "fd 66 00 09 00 00 00 00 00 00 00 00 00 00 00 09 "  //   destination
    "80 e8 82 9a 00 14 be ef "  // udp
    "13 af 74 61 72 6e 6c 69 67 68 74 21 "  // payload
    "00*68 "  // padding to 128
    "20 00 d5 1b 00 08 01 01 05 dc 03 ff";  // extension

// The same with the length byte 0.
inline constexpr char kMpls6NoLength[] =
    "03 00 90 6f 00 00 00 00 "  // icmpv6
    "60 00 00 00 00 14 11 01 "  // quoted ipv6
    "fd 66 00*13 02 "  //   source
    "fd 66 00 09 00 00 00 00 00 00 00 00 00 00 00 09 "  //   destination
    "80 e8 82 9a 00 14 be ef "  // udp
    "13 af 74 61 72 6e 6c 69 67 68 74 21 "  // payload
    "00*68 "  // padding to 128
    "20 00 d5 1b 00 08 01 01 05 dc 03 ff";  // extension

// ICMPv6 echo reply id 1234 seq 7.
inline constexpr char kEchoReply6[] =
    "81 00 2f 12 04 d2 00 07 "  // echo reply
    "74 61 72 6e 6c 69 67 68 74 21 21 21";  // data

// ICMPv6 parameter problem (4/0), pointer 6, quoting the UDP probe.
inline constexpr char kParamProblem6[] =
    "04 00 8f a9 00 00 00 06 "  // icmpv6
    "60 00 00 00 00 14 11 01 "  // quoted ipv6
    "fd 66 00*13 02 "  //   source
    "fd 66 00 09 00 00 00 00 00 00 00 00 00 00 00 09 "  //   destination
    "80 e8 82 9a 00 14 be ef "  // udp
    "13 af 74 61 72 6e 6c 69 67 68 74 21";  // payload

// Time exceeded quoting a probe with destination options and a routing
// header before TCP.
inline constexpr char kDstOptsRoutingTcp6[] =
    "03 00 2f 90 00 00 00 00 "  // icmpv6
    "60 00 00 00 00 24 3c 01 "  // quoted ipv6
    "fd 66 00*13 02 "  //   source
    "fd 66 00 09 00 00 00 00 00 00 00 00 00 00 00 09 "  //   destination
    "2b 00 01 04 00 00 00 00 "  // destination options
    "06 00 04 00 00 00 00 00 "  // routing, 0 segments
    "9c 41 01 bb 01 02 03 04 00 00 00 00 50 02 fd 20 15 de 00 00";  // tcp

// A captured SYN-ACK 10.66.9.9:443 -> 10.66.0.2:40001, TTL 61, DF.
inline constexpr char kCapSynAck4[] =
    "45 00 00 28 00 00 40 00 3d 06 20 42 0a 42 09 09 0a 42 00 02 "  // ipv4
    "01 bb 9c 41 a0 b0 c0 d0 01 02 03 05 50 12 fe 88 90 36 00 00";  // tcp

// A captured RST with the 6 bytes of Ethernet padding a minimum frame adds.
inline constexpr char kCapRst4Padded[] =
    "45 00 00 28 00 00 40 00 3d 06 20 42 0a 42 09 09 0a 42 00 02 "  // ipv4
    "01 bb 9c 41 00 00 00 00 01 02 03 05 50 14 00 00 f0 3e 00 00 "  // tcp
    "00 00 00 00 00 00";  // ethernet padding

// A captured SYN-ACK whose IPv4 header carries 4 option bytes.
inline constexpr char kCapOptions4[] =
    "46 00 00 2c 00 00 00 00 3d 06 5d 3d 0a 42 09 09 0a 42 00 02 "  // ipv4 with options
    "01 01 01 00 "
    "01 bb 9c 41 a0 b0 c0 d0 01 02 03 05 50 12 fe 88 90 36 00 00";  // tcp

// A captured non-first IPv4 fragment.
inline constexpr char kCapNonFirst4[] =
    "45 00 00 1c 00 77 00 b9 3d 06 5f 1e 0a 42 09 09 0a 42 00 02 "  // ipv4 fragment offset 185
    "00 01 02 03 04 05 06 07";  // data

// A captured first IPv4 fragment (more-fragments set, offset 0).
inline constexpr char kCapFirstFragment4[] =
    "45 00 00 28 00 77 20 00 3d 06 3f cb 0a 42 09 09 0a 42 00 02 "  // ipv4 first fragment, more
    "01 bb 9c 41 a0 b0 c0 d0 01 02 03 05 50 12 fe 88 90 36 00 00";  // tcp

// A captured SYN-ACK fd66:9::9:443 -> fd66::2:40001, hop limit 61.
inline constexpr char kCapSynAck6[] =
    "60 00 00 00 00 14 06 3d "  // ipv6
    "fd 66 00 09 00 00 00 00 00 00 00 00 00 00 00 09 "  //   source
    "fd 66 00*13 02 "  //   destination
    "01 bb 9c 41 a0 b0 c0 d0 01 02 03 05 50 12 fd 20 b4 4b 00 00";  // tcp

// The same behind an 8-byte destination options header.
inline constexpr char kCapDstOpts6[] =
    "60 00 00 00 00 1c 3c 3d "  // ipv6
    "fd 66 00 09 00 00 00 00 00 00 00 00 00 00 00 09 "  //   source
    "fd 66 00*13 02 "  //   destination
    "06 00 01 04 00 00 00 00 "  // destination options
    "01 bb 9c 41 a0 b0 c0 d0 01 02 03 05 50 12 fd 20 b4 4b 00 00";  // tcp

// A captured non-first IPv6 fragment.
inline constexpr char kCapNonFirst6[] =
    "60 00 00 00 00 10 2c 3d "  // ipv6
    "fd 66 00 09 00 00 00 00 00 00 00 00 00 00 00 09 "  //   source
    "fd 66 00*13 02 "  //   destination
    "06 00 04 d0 00 00 ca fe "  // fragment offset 154
    "00 00 00 00 00 00 00 00";  // data

// A captured IPv6 packet cut inside a 24-byte hop-by-hop header.
inline constexpr char kCapCut6[] =
    "60 00 00 00 00 08 00 3d "  // ipv6
    "fd 66 00 09 00 00 00 00 00 00 00 00 00 00 00 09 "  //   source
    "fd 66 00*13 02 "  //   destination
    "06 02 01 04 00 00 00 00";  // hop-by-hop of 24 bytes, cut at 8

// Answers captured from the Linux kernel (6.x) routing and answering in
// network namespaces: client 10.66.41.2 / fd66:41::2, router 10.66.41.1 /
// fd66:41::1 (MTU 1300 towards the target), target 10.66.42.2 / fd66:42::2.
// UDP probes 33000 -> 33434; IPv4 as a raw socket delivers it, ICMPv6 without
// an IP header.

// Time exceeded for a TTL-1 probe.
inline constexpr char kKernelTimeExceeded4[] =
    "45 c0 00 44 35 0f 00 00 40 01 de 63 0a 42 29 01 0a 42 29 02 "
    "0b 00 5a f8 00 00 00 00 45 00 00 28 69 a6 40 00 01 11 a8 97 "
    "0a 42 29 02 0a 42 2a 02 80 e8 82 9a 00 14 67 ad 00 00 74 61 "
    "72 6e 6c 69 67 68 74 21";

// Port unreachable from the target for a TTL-5 probe.
inline constexpr char kKernelPortUnreachable4[] =
    "45 c0 00 44 9d ce 00 00 3f 01 75 a3 0a 42 2a 02 0a 42 29 02 "
    "03 03 62 f5 00 00 00 00 45 00 00 28 69 a7 40 00 04 11 a5 96 "
    "0a 42 29 02 0a 42 2a 02 80 e8 82 9a 00 14 67 ad 00 00 74 61 "
    "72 6e 6c 69 67 68 74 21";

// Fragmentation needed, MTU 1300, for a 1400-byte DF probe (576 bytes).
inline constexpr char kKernelFragNeeded4[] =
    "45 c0 02 40 35 10 00 00 40 01 dc 66 0a 42 29 01 0a 42 29 02 "
    "03 04 cb 80 00 00 05 14 45 00 05 94 00 00 40 00 05 11 08 d2 "
    "0a 42 29 02 0a 42 2a 02 80 e8 82 9a 05 80 6d 19 00 00 74 61 "
    "72 6e 6c 69 67 68 74 21 78*508";

// ICMPv6 time exceeded for a hop-limit-1 probe.
inline constexpr char kKernelTimeExceeded6[] =
    "03 00 93 a7 00 00 00 00 60 06 d3 42 00 14 11 01 fd 66 00 41 "
    "00 00 00 00 00 00 00 00 00 00 00 02 fd 66 00 42 00 00 00 00 "
    "00 00 00 00 00 00 00 02 80 e8 82 9a 00 14 fb 79 00 00 74 61 "
    "72 6e 6c 69 67 68 74 21";

// ICMPv6 port unreachable from the target.
inline constexpr char kKernelPortUnreachable6[] =
    "01 04 95 9e 00 00 00 00 60 06 d3 42 00 14 11 04 fd 66 00 41 "
    "00 00 00 00 00 00 00 00 00 00 00 02 fd 66 00 42 00 00 00 00 "
    "00 00 00 00 00 00 00 02 80 e8 82 9a 00 14 fb 79 00 00 74 61 "
    "72 6e 6c 69 67 68 74 21";

// Packet too big, MTU 1300, for a 1400-byte probe (1240 bytes).
inline constexpr char kKernelPacketTooBig6[] =
    "02 00 b6 f3 00 00 05 14 60 06 d3 42 05 80 11 05 fd 66 00 41 "
    "00 00 00 00 00 00 00 00 00 00 00 02 fd 66 00 42 00 00 00 00 "
    "00 00 00 00 00 00 00 02 80 e8 82 9a 05 80 00 e6 00 00 74 61 "
    "72 6e 6c 69 67 68 74 21 78*1172";

}  // namespace tarnd::probe::fixtures

// Field offsets, lengths and protocol numbers of the headers that probes
// send and receive (IPv4, IPv6, ICMP, ICMPv6, UDP, TCP, ICMP extensions).
//
// Offsets are in bytes from the start of their own header. Kept in one place
// so that every reader and writer of a header agrees on its layout.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnd::probe::wire {

// IPv4 header (RFC 791).
inline constexpr size_t kIPv4MinHeaderLen = 20;
inline constexpr size_t kIPv4VersionIHL = 0;  // version (high nibble), length in words
inline constexpr size_t kIPv4TOS = 1;
inline constexpr size_t kIPv4TotalLen = 2;
inline constexpr size_t kIPv4ID = 4;
inline constexpr size_t kIPv4FlagsFrag = 6;  // 3 flag bits, 13-bit fragment offset
inline constexpr size_t kIPv4TTL = 8;
inline constexpr size_t kIPv4Proto = 9;
inline constexpr size_t kIPv4Checksum = 10;
inline constexpr size_t kIPv4Src = 12;
inline constexpr size_t kIPv4Dst = 16;
inline constexpr size_t kIPv4AddrLen = 4;
inline constexpr uint16_t kIPv4FragOffsetMask = 0x1FFF;
inline constexpr uint16_t kIPv4DontFragment = 0x4000;

// IPv6 fixed header (RFC 8200).
inline constexpr size_t kIPv6HeaderLen = 40;
inline constexpr size_t kIPv6NextHeader = 6;
inline constexpr size_t kIPv6HopLimit = 7;
inline constexpr size_t kIPv6Src = 8;
inline constexpr size_t kIPv6Dst = 24;
inline constexpr size_t kIPv6AddrLen = 16;
// Extension headers: next header, then length in 8-byte units beyond the first 8.
inline constexpr size_t kIPv6ExtNextHeader = 0;
inline constexpr size_t kIPv6ExtLen = 1;
inline constexpr size_t kIPv6ExtUnit = 8;
inline constexpr size_t kIPv6FragHeaderLen = 8;
inline constexpr size_t kIPv6FragOffset = 2;  // 13-bit offset above 3 low bits of flags

// Protocol / next-header numbers.
inline constexpr int kProtoHopByHop = 0;
inline constexpr int kProtoICMP = 1;
inline constexpr int kProtoTCP = 6;
inline constexpr int kProtoUDP = 17;
inline constexpr int kProtoRouting = 43;
inline constexpr int kProtoFragment = 44;
inline constexpr int kProtoICMPv6 = 58;
inline constexpr int kProtoDstOpts = 60;

// ICMP and ICMPv6 header (RFC 792, RFC 4443).
inline constexpr size_t kICMPHeaderLen = 8;
inline constexpr size_t kICMPType = 0;
inline constexpr size_t kICMPCode = 1;
inline constexpr size_t kICMPChecksum = 2;
inline constexpr size_t kICMPEchoID = 4;
inline constexpr size_t kICMPEchoSeq = 6;
inline constexpr size_t kICMPv4Length = 5;      // original datagram, 32-bit words (RFC 4884)
inline constexpr size_t kICMPv4LengthUnit = 4;
inline constexpr size_t kICMPv4NextHopMTU = 6;  // fragmentation needed
inline constexpr size_t kICMPv6Length = 4;      // original datagram, 64-bit words (RFC 4884)
inline constexpr size_t kICMPv6LengthUnit = 8;
inline constexpr size_t kICMPv6MTU = 4;  // packet too big, 32 bits

inline constexpr int kICMPv4EchoReply = 0;
inline constexpr int kICMPv4Unreachable = 3;
inline constexpr int kICMPv4Echo = 8;
inline constexpr int kICMPv4TimeExceeded = 11;
inline constexpr int kICMPv4ParamProblem = 12;
inline constexpr int kICMPv4CodeFragNeeded = 4;

inline constexpr int kICMPv6Unreachable = 1;
inline constexpr int kICMPv6PacketTooBig = 2;
inline constexpr int kICMPv6TimeExceeded = 3;
inline constexpr int kICMPv6ParamProblem = 4;
inline constexpr int kICMPv6Echo = 128;
inline constexpr int kICMPv6EchoReply = 129;

// ICMP extension structure (RFC 4884) and MPLS label stack object (RFC 4950).
inline constexpr size_t kExtMinQuoteLen = 128;  // the quote is padded to this when extended
inline constexpr size_t kExtHeaderLen = 4;      // version (high nibble), reserved, checksum
inline constexpr int kExtVersion = 2;
inline constexpr size_t kExtObjectHeaderLen = 4;  // length (16 bits), class, c-type
inline constexpr size_t kExtObjectLen = 0;
inline constexpr size_t kExtObjectClass = 2;
inline constexpr size_t kExtObjectCType = 3;
inline constexpr int kMPLSClass = 1;
inline constexpr int kMPLSCType = 1;
inline constexpr size_t kMPLSEntryLen = 4;

// UDP header (RFC 768).
inline constexpr size_t kUDPHeaderLen = 8;
inline constexpr size_t kUDPSrcPort = 0;
inline constexpr size_t kUDPDstPort = 2;
inline constexpr size_t kUDPLength = 4;
inline constexpr size_t kUDPChecksum = 6;

// TCP header without options (RFC 9293).
inline constexpr size_t kTCPHeaderLen = 20;
inline constexpr size_t kTCPSrcPort = 0;
inline constexpr size_t kTCPDstPort = 2;
inline constexpr size_t kTCPSeq = 4;
inline constexpr size_t kTCPAck = 8;
inline constexpr size_t kTCPDataOffset = 12;  // header length in words (high nibble)
inline constexpr size_t kTCPFlags = 13;
inline constexpr size_t kTCPWindow = 14;
inline constexpr size_t kTCPChecksum = 16;
inline constexpr size_t kTCPUrgent = 18;

// Transport bytes of a quote that the parsed fields cover.
inline constexpr size_t kQuotedTransportLen = 8;

}  // namespace tarnd::probe::wire

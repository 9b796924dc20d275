// Parsing received ICMP and ICMPv6 messages: echo replies, and the errors
// that routers and destinations send back (time exceeded, unreachable,
// packet too big, parameter problem) with the probe they quote, the RFC 4884
// extension structure and the RFC 4950 MPLS label stack inside it.
//
// Pure functions; thread-safe. Nothing is read before its length has been
// checked; a quote cut short is not an error, it leaves the fields it does not
// reach at 0. The spans in a result (Message::Data, Quote::Payload) point
// into the caller's buffer and stay valid only as long as that buffer does:
// copy them before the buffer is reused for the next receive.
//
// Note: the struct Quote hides tarnd::Quote (the text quoting helper) inside
// tarnd::probe; call that one as tarnd::Quote there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"

namespace tarnd::probe {

// One entry of an MPLS label stack (RFC 3032 layout, carried by RFC 4950).
struct MPLSEntry {
  uint32_t Label = 0;  // 20 bits
  uint8_t TC = 0;      // 3 bits, traffic class
  bool Bottom = false; // bottom-of-stack bit
  uint8_t TTL = 0;

  friend bool operator==(const MPLSEntry&, const MPLSEntry&) = default;
};

// The packet quoted by an ICMP error: the probe as the answering router saw it.
struct Quote {
  // User-provided, so that value-initialization (optional::emplace()) runs
  // only the member initializers instead of zeroing the object first.
  Quote() {}

  bool IPv6 = false;  // the same family as the message
  IpAddr Src;         // the probe's own source and destination
  IpAddr Dst;
  int Proto = 0;      // transport protocol; IPv6: after the extension headers, -1 if unwalkable
  uint16_t ID = 0;    // IPv4 identification; 0 for IPv6
  int TTL = 0;        // TTL / hop limit as it arrived at the answering router
  int Transport = 0;  // transport-header bytes quoted, at most 8 (0 for a non-first fragment)
  uint16_t SrcPort = 0;      // UDP or TCP, with at least 4 transport bytes
  uint16_t DstPort = 0;
  uint16_t UDPChecksum = 0;  // UDP, with 8 transport bytes
  uint32_t TCPSeq = 0;       // TCP, with 8 transport bytes
  int ICMPType = 0;          // ICMP or ICMPv6, with at least 4 transport bytes
  int ICMPCode = 0;
  uint16_t ICMPChecksum = 0;
  uint16_t ICMPID = 0;       // echo identifier and sequence, with 8 transport bytes
  uint16_t ICMPSeq = 0;
  // Quoted bytes after the first 8 transport bytes; empty when there are
  // none. Points into the buffer given to the parser.
  std::span<const uint8_t> Payload;
};

// What a message is, independent of the family's type numbers.
enum class MessageKind {
  kEchoReply,
  kEchoRequest,
  kTimeExceeded,
  kUnreachable,   // destination unreachable, including fragmentation needed
  kPacketTooBig,  // ICMPv6 only; IPv4 says it as unreachable code 4
  kParamProblem,
  kOther,
};

// A parsed ICMP or ICMPv6 message.
struct Message {
  Message() {}  // see Quote()

  bool IPv6 = false;  // ICMPv6; from the caller's socket family, not from the bytes
  // From the IPv4 header that preceded the message (raw IPv4 sockets deliver
  // one); unspecified / 0 when there was none. Src is the answering address.
  IpAddr Src;
  IpAddr Dst;
  int TTL = 0;
  int Type = 0;
  int Code = 0;
  uint16_t Checksum = 0;  // as received, not verified
  uint16_t ID = 0;        // echo messages only
  uint16_t Seq = 0;
  // Echo messages only: the data after the 8-byte header. Points into the
  // buffer given to the parser.
  std::span<const uint8_t> Data;
  std::optional<probe::Quote> Quote;  // error messages only
  // Next-hop MTU: IPv4 fragmentation needed (type 3 code 4), ICMPv6 packet
  // too big (type 2); 0 otherwise.
  int MTU = 0;
  // An RFC 4884 extension structure with a valid checksum followed the quote.
  bool Extension = false;
  // The label stacks of the extension's MPLS objects, in wire order.
  std::vector<MPLSEntry> MPLS;

  MessageKind Kind() const;
};

// Parses one received message. With `ipv6` false the buffer may start with
// the IPv4 header that raw sockets deliver (recognised by its version and
// length nibble) or directly with the ICMP header (datagram sockets).
// Errors: kErrPacketTooShort, kErrWrongIPVersion (a bad outer or quoted
// header), kErrNotICMP (an outer IPv4 header of another protocol).
[[nodiscard]] Expected<Message> ParseICMP(std::span<const uint8_t> b, bool ipv6);

// Parses the packet quoted by an error message, `b` starting at its IP
// header. Errors: kErrPacketTooShort, kErrWrongIPVersion.
[[nodiscard]] Expected<probe::Quote> ParseQuote(std::span<const uint8_t> b, bool ipv6);

// The bytes after an error's 8-byte header, split into the quoted datagram
// and the RFC 4884 extension structure (empty when absent). Both point into
// the given bytes.
struct ExtensionSplit {
  std::span<const uint8_t> Quoted;
  std::span<const uint8_t> Extension;
};

// Splits with the declared original-datagram `length` (bytes; 0 when the
// sender did not fill it, where a valid extension at byte 128 is still
// accepted from routers that predate the length field). An extension counts
// only with version 2 and a checksum that verifies.
ExtensionSplit splitExtension(std::span<const uint8_t> b, size_t length);

// The MPLS label-stack entries of every MPLS object in the extension
// structure `ext` (its 4-byte header included), concatenated in wire order.
std::vector<MPLSEntry> parseMPLSObjects(std::span<const uint8_t> ext);

}  // namespace tarnd::probe

// What a receiver knows about one arrival, and how it becomes match keys.
//
// These functions are pure: they take the fields a parser found in an ICMP
// message or a TCP segment as plain values and give the keys to look up and
// the answerInfo to deliver. No socket, no state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"
#include "base/wall_time.h"
#include "probe/match/match_key.h"

namespace tarnd::probe {

struct answerInfo {
  std::string Kind;       // a Result.Kind value
  int Code = 0;           // see kindOf
  IpAddr From;            // who answered, in key form (addrKey)
  WallTime At;            // when the receiver read it; zero: "now" at delivery
  WallTime Stamp;         // the kernel's receive time; zero when unknown
  int MTU = 0;            // from the ICMP message
  int ReplyTTL = 0;       // TTL or hop limit of the answer as received
  std::vector<int> MPLS;  // labels, top of the stack first
  std::optional<Error> Err;  // Kind "error" only
  IpAddr QuotedDst;       // destination quoted by an ICMP error; empty otherwise
};

struct answerKind {
  std::string_view Kind;
  int Code = 0;
  friend bool operator==(const answerKind&, const answerKind&) = default;
};

// Code of an IPv4 parameter problem (and its IPv6 twin): outside the range
// of ICMP codes so it cannot be mistaken for an unreachable code.
inline constexpr int kParamProblemCode = 256;

// The Kind and Code of an ICMP (ipv6 false) or ICMPv6 message; nullopt for
// types that are no answer to a probe. ICMPv6 unreachable codes are mapped
// to the IPv4 code of the same meaning.
std::optional<answerKind> kindOf(bool ipv6, int type, int code);

// The transport header of the probe an ICMP error quotes, as a parser found
// it. `Transport` is the number of transport bytes quoted (at most 8).
struct quoteFields {
  bool IPv6 = false;
  IpAddr Dst;
  int Proto = 0;  // 1, 6, 17, 58, or -1 when unknown
  uint16_t ID = 0;  // IPv4 identification
  int Transport = 0;
  uint16_t SrcPort = 0, DstPort = 0;
  uint16_t UDPChecksum = 0;
  uint32_t TCPSeq = 0;
  int ICMPType = 0;
  uint16_t ICMPID = 0, ICMPSeq = 0;
};

// The keys under which the quoted probe may be registered, most specific
// first; empty when the quote identifies no probe of ours.
std::vector<matchKey> quoteKeys(const quoteFields& quote);

// One received ICMP or ICMPv6 message as a parser found it.
struct icmpFields {
  bool IPv6 = false;
  bool HasIPHeader = false;  // the bytes began with an IPv4 header
  IpAddr Src;                // that header's source
  int TTL = 0;               // that header's TTL
  int Type = 0, Code = 0;
  uint16_t ID = 0, Seq = 0;  // echo replies
  int MTU = 0;
  std::vector<uint32_t> MPLSLabels;  // in stack order
  std::optional<quoteFields> Quote;
};

struct icmpArrival {
  std::vector<matchKey> keys;  // empty: ignore the message
  answerInfo info;
};

// Keys and answerInfo for a received ICMP message. `sender` is the socket's
// source address, `hop_limit` the TTL or hop limit from the socket's
// control data (used when the message carried no IPv4 header).
icmpArrival icmpAnswer(const icmpFields& message, const IpAddr& sender, WallTime at,
                       int hop_limit, WallTime stamp);

inline constexpr uint8_t kTCPFlagRST = 0x04;
inline constexpr uint8_t kTCPFlagSYN = 0x02;
inline constexpr uint8_t kTCPFlagACK = 0x10;

struct tcpArrival {
  matchKey key;
  answerInfo info;
  bool synack = false;  // the segment is a SYN-ACK (the probe needs a reset)
};

// Key and answerInfo for a captured TCP segment from `src`:`sport` to
// `dst`:`dport`; nullopt unless it is a RST or a SYN-ACK. The key is the
// probe's: our port, their port and our initial sequence (ack - 1).
std::optional<tcpArrival> tcpAnswer(WallTime at, WallTime stamp, const IpAddr& src,
                                    const IpAddr& dst, uint16_t sport, uint16_t dport,
                                    uint32_t seq, uint32_t ack, uint8_t flags, int ttl);

// A random 32-bit value that is not 0: the high half of a 64-bit draw,
// drawn again while it is 0. The first form uses a per-thread generator
// seeded from the system's random source.
uint32_t randNonZero32();
uint32_t randNonZero32(const std::function<uint64_t()>& draw);

}  // namespace tarnd::probe

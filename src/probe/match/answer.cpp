/*
 * Turns parsed ICMP messages and TCP segments into the match keys of the probes they answer, plus
 * the details to deliver. For ICMP, the type and code first decide the kind of answer; the keys
 * then come from the message itself for an echo reply, or from the quoted probe for an error. TCP
 * segments give one key from their ports and acknowledgement. Nothing here looks up a probe; the
 * caller does that with the keys.
 */
#include "probe/match/answer.h"

#include <random>

#include "probe/result.h"

namespace tarnd::probe {
namespace {

constexpr int kICMPv4EchoReply = 0;
constexpr int kICMPv4Unreach = 3;
constexpr int kICMPv4EchoRequest = 8;
constexpr int kICMPv4TimeExceeded = 11;
constexpr int kICMPv4ParamProblem = 12;

constexpr int kICMPv6Unreach = 1;
constexpr int kICMPv6TooBig = 2;
constexpr int kICMPv6TimeExceeded = 3;
constexpr int kICMPv6ParamProblem = 4;
constexpr int kICMPv6EchoRequest = 128;
constexpr int kICMPv6EchoReply = 129;

constexpr int kProtoICMPv4 = 1;
constexpr int kProtoICMPv6 = 58;
constexpr int kProtoTCP = 6;
constexpr int kProtoUDP = 17;

// IPv4 unreachable codes that ICMPv6 codes translate to.
constexpr int kUnreachNet = 0;
constexpr int kUnreachHost = 1;
constexpr int kUnreachPort = 3;
constexpr int kUnreachFragNeeded = 4;
constexpr int kUnreachSourceRoute = 5;
constexpr int kUnreachAdminProhibited = 13;

// Several ICMPv6 codes fold into one IPv4 code: 1, 5 and 6 all give 13, and port unreachable, 4,
// gives 3. Codes without a case, such as 2 and 3, count as host unreachable.
int v6UnreachCode(int code) {
  switch (code) {
    case 0: return kUnreachNet;               // no route
    case 1: case 5: case 6:                   // prohibited, policy, reject route
      return kUnreachAdminProhibited;
    case 4: return kUnreachPort;              // port unreachable
    case 7: case 8: return kUnreachSourceRoute;  // source routing header errors
    default: return kUnreachHost;
  }
}

}  // namespace

std::optional<answerKind> kindOf(bool ipv6, int type, int code) {
  if (!ipv6) {
    switch (type) {
      case kICMPv4EchoReply: return answerKind{kKindReply, 0};
      case kICMPv4Unreach: return answerKind{kKindUnreach, code};
      case kICMPv4TimeExceeded: return answerKind{kKindTTL, code};
      case kICMPv4ParamProblem: return answerKind{kKindUnreach, kParamProblemCode};
      default: return std::nullopt;
    }
  }
  switch (type) {
    case kICMPv6EchoReply: return answerKind{kKindReply, 0};
    case kICMPv6Unreach: return answerKind{kKindUnreach, v6UnreachCode(code)};
    // Packet too big has its own type in ICMPv6; in IPv4 it is unreachable code 4, so both
    // families report it alike.
    case kICMPv6TooBig: return answerKind{kKindUnreach, kUnreachFragNeeded};
    case kICMPv6TimeExceeded: return answerKind{kKindTTL, code};
    case kICMPv6ParamProblem: return answerKind{kKindUnreach, kParamProblemCode};
    default: return std::nullopt;
  }
}

std::vector<matchKey> quoteKeys(const quoteFields& q) {
  std::vector<matchKey> keys;
  switch (q.Proto) {
    case kProtoICMPv4:
    case kProtoICMPv6: {
      int echo = q.IPv6 ? kICMPv6EchoRequest : kICMPv4EchoRequest;
      // Identifier and sequence are bytes 4 to 7 of the echo header, so fewer than 8 quoted bytes
      // cannot name the probe. Checking the type keeps quoted ICMP messages other than echo
      // requests from matching.
      if (q.Transport >= 8 && q.ICMPType == echo) keys.push_back(echoKey(q.IPv6, q.ICMPID, q.ICMPSeq));
      break;
    }
    case kProtoTCP:
      // The two ports fill the first 4 bytes; without them no key can be built.
      if (q.Transport < 4) break;
      // The sequence number needs all 8 bytes. The key with 0 that follows serves probes
      // registered without a sequence, such as connect probes, so a zero sequence here would only
      // repeat it.
      if (q.Transport >= 8 && q.TCPSeq != 0) {
        keys.push_back(tcpKey(q.Dst, q.SrcPort, q.DstPort, q.TCPSeq));
      }
      keys.push_back(tcpKey(q.Dst, q.SrcPort, q.DstPort, 0));
      break;
    case kProtoUDP:
      if (q.Transport < 4) break;
      if (q.Transport >= 8 && q.UDPChecksum != 0) {
        keys.push_back(udpKey(q.Dst, q.SrcPort, q.DstPort, q.UDPChecksum));
      }
      // IPv6 has no identification in its fixed header, so this key exists for IPv4 only. Adding
      // kIPIDKeyBase marks the value as an identification rather than a checksum.
      if (!q.IPv6) keys.push_back(udpKey(q.Dst, q.SrcPort, q.DstPort, kIPIDKeyBase + q.ID));
      keys.push_back(udpKey(q.Dst, q.SrcPort, q.DstPort, 0));
      break;
    default:
      break;
  }
  return keys;
}

icmpArrival icmpAnswer(const icmpFields& m, const IpAddr& sender, WallTime at, int hop_limit,
                       WallTime stamp) {
  icmpArrival out;
  auto kind = kindOf(m.IPv6, m.Type, m.Code);
  if (!kind) return out;
  answerInfo& info = out.info;
  info.Kind = kind->Kind;
  info.Code = kind->Code;
  // When the message came with its IPv4 header, address and TTL are taken from that header;
  // otherwise they come from the socket's sender address and control data.
  info.From = addrKey(m.HasIPHeader ? m.Src : sender);
  info.ReplyTTL = m.TTL >= 1 ? m.TTL : hop_limit;
  info.MPLS.assign(m.MPLSLabels.begin(), m.MPLSLabels.end());
  info.MTU = m.MTU;
  info.At = at;
  info.Stamp = stamp;
  // An echo reply carries the probe's identifier and sequence itself. An error without a quote
  // leaves the keys empty, which tells the caller to ignore it.
  if (info.Kind == kKindReply) {
    out.keys.push_back(echoKey(m.IPv6, m.ID, m.Seq));
  } else if (m.Quote) {
    info.QuotedDst = m.Quote->Dst;
    out.keys = quoteKeys(*m.Quote);
  }
  return out;
}

// A SYN from port 40000 to 443 with sequence 1000 is answered from 443 to 40000 with
// acknowledgement 1001, which gives the key (src, 40000, 443, 1000). The subtraction wraps, so
// acknowledgement 0 stands for sequence 0xFFFFFFFF.
std::optional<tcpArrival> tcpAnswer(WallTime at, WallTime stamp, const IpAddr& src,
                                    const IpAddr& /*dst*/, uint16_t sport, uint16_t dport,
                                    uint32_t /*seq*/, uint32_t ack, uint8_t flags, int ttl) {
  tcpArrival out;
  constexpr uint8_t kSynAck = kTCPFlagSYN | kTCPFlagACK;
  // Reset is tested first, so a segment with RST and ACK set counts as a reset.
  if (flags & kTCPFlagRST) {
    out.info.Kind = kKindRst;
  } else if ((flags & kSynAck) == kSynAck) {
    out.info.Kind = kKindSynAck;
    out.synack = true;
  } else {
    return std::nullopt;
  }
  out.info.From = addrKey(src);
  out.info.At = at;
  out.info.Stamp = stamp;
  out.info.ReplyTTL = ttl;
  // The segment travels back to us: its destination port is the probe's
  // source port and its acknowledgement is our initial sequence plus one.
  out.key = tcpKey(src, dport, sport, ack - 1);
  return out;
}

uint32_t randNonZero32(const std::function<uint64_t()>& draw) {
  for (;;) {
    auto v = static_cast<uint32_t>(draw() >> 32);
    if (v != 0) return v;
  }
}

uint32_t randNonZero32() {
  // Each thread seeds its own generator on first use, so calls need no lock.
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }()};
  return randNonZero32([] { return gen(); });
}

}  // namespace tarnd::probe

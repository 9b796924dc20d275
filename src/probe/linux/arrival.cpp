/*
 * Converts the two forms in which answers arrive, parsed ICMP messages and socket error-queue
 * records, into the matching core's input types. Neither function keeps state.
 */
#include "probe/linux/arrival.h"

#include "probe/match/match_key.h"
#include "probe/result.h"

namespace tarnd::probe {
namespace {
constexpr int kICMPv4Unreach = 3;
constexpr int kICMPv4FragNeeded = 4;
constexpr int kICMPv6TooBig = 2;
}  // namespace

icmpFields fieldsOf(const Message& m) {
  icmpFields f;
  f.IPv6 = m.IPv6;
  // IPv6 messages, and IPv4 ones whose source is invalid or unspecified, count as having no IP
  // header; Src and TTL then keep their defaults.
  f.HasIPHeader = !m.IPv6 && m.Src.valid() && !m.Src.IsUnspecified();
  if (f.HasIPHeader) {
    f.Src = m.Src;
    f.TTL = m.TTL;
  }
  f.Type = m.Type;
  f.Code = m.Code;
  f.ID = m.ID;
  f.Seq = m.Seq;
  f.MTU = m.MTU;
  f.MPLSLabels.reserve(m.MPLS.size());
  for (const MPLSEntry& e : m.MPLS) f.MPLSLabels.push_back(e.Label);
  if (m.Quote) {
    const probe::Quote& q = *m.Quote;
    quoteFields& out = f.Quote.emplace();
    out.IPv6 = q.IPv6;
    out.Dst = q.Dst;
    out.Proto = q.Proto;
    out.ID = q.ID;
    out.Transport = q.Transport;
    out.SrcPort = q.SrcPort;
    out.DstPort = q.DstPort;
    out.UDPChecksum = q.UDPChecksum;
    out.TCPSeq = q.TCPSeq;
    out.ICMPType = q.ICMPType;
    out.ICMPID = q.ICMPID;
    out.ICMPSeq = q.ICMPSeq;
  }
  return f;
}

std::optional<answerInfo> errQueueInfo(const RecvMeta& meta, WallTime at) {
  if (!meta.err || !meta.err->from_icmp() || !meta.err->offender.valid()) return std::nullopt;
  const SockErr& e = *meta.err;
  // The record's family is the ICMP message's, which for an IPv4-mapped
  // destination on an IPv6 socket is IPv4.
  const bool icmp6 = e.origin_kind() == ErrOrigin::kIcmp6;
  auto kind = kindOf(icmp6, e.type, e.code);
  // Echo replies are dropped along with unknown types: this path reports errors about a probe
  // only.
  if (!kind || kind->Kind == kKindReply) return std::nullopt;
  answerInfo info;
  info.Kind = kind->Kind;
  info.Code = kind->Code;
  info.From = addrKey(e.offender);
  info.QuotedDst = e.dst;
  info.At = at;
  info.Stamp = meta.kernel_time;
  info.ReplyTTL = meta.hop_limit;
  // The info field is taken as an MTU for these two messages alone. An IPv4 type 3 code 4 with
  // info 1400 gives MTU 1400; type 3 code 3 leaves it unset.
  if ((!icmp6 && e.type == kICMPv4Unreach && e.code == kICMPv4FragNeeded) ||
      (icmp6 && e.type == kICMPv6TooBig)) {
    info.MTU = static_cast<int>(e.info);
  }
  return info;
}

}  // namespace tarnd::probe

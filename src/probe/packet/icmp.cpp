/*
 * Turns received ICMP bytes into a Message, working inward from an optional outer IPv4 header to
 * the ICMP header, the quoted probe and its extension. ReadMessage drives the path: echo messages
 * stop after ID, sequence and data, other non-error types after type, code and checksum, while
 * errors go on through splitExtension, parseMPLSObjects and ReadQuote. The internal readers return
 * null on success or a pointer to the error, and leave fields they do not reach at their defaults.
 * ParseICMP and ParseQuote turn that pointer into an Expected.
 */
#include "probe/packet/icmp.h"

#include "probe/packet/byte_order.h"
#include "probe/packet/checksum.h"
#include "probe/packet/errors.h"
#include "probe/packet/ip_header.h"
#include "probe/packet/read_helpers.h"
#include "probe/packet/wire.h"

namespace tarnd::probe {

using namespace wire;

namespace {

bool IsEcho(int type, bool ipv6) {
  return ipv6 ? (type == kICMPv6Echo || type == kICMPv6EchoReply)
              : (type == kICMPv4Echo || type == kICMPv4EchoReply);
}

// Decides whether the bytes after the header are read as a quoted packet. The family must be known
// first, since type 3 is unreachable in ICMPv4 but time exceeded in ICMPv6.
bool IsError(int type, bool ipv6) {
  if (ipv6) {
    return type == kICMPv6Unreachable || type == kICMPv6PacketTooBig ||
           type == kICMPv6TimeExceeded || type == kICMPv6ParamProblem;
  }
  return type == kICMPv4Unreachable || type == kICMPv4TimeExceeded || type == kICMPv4ParamProblem;
}

// True when the extension structure at the start of `ext` is one we accept.
bool IsValidExtension(std::span<const uint8_t> ext) {
  // The size test comes first because ext[0] must exist. A region that includes its own correct
  // checksum sums to 0, and the sum runs to the end of `ext`, so trailing bytes count too.
  return ext.size() >= kExtHeaderLen && (ext[0] >> 4) == kExtVersion && Checksum(ext) == 0;
}

// Fills the transport fields of `q` from the quoted transport bytes `t`.
void ReadQuotedTransport(std::span<const uint8_t> t, Quote& q) {
  const size_t n = t.size();
  q.Transport = static_cast<int>(n < kQuotedTransportLen ? n : kQuotedTransportLen);
  switch (q.Proto) {
    case kProtoICMP:
    case kProtoICMPv6:
      if (n >= 4) {
        q.ICMPType = t[kICMPType];
        q.ICMPCode = t[kICMPCode];
        q.ICMPChecksum = LoadBE16(t, kICMPChecksum);
      }
      if (n >= 8) {
        q.ICMPID = LoadBE16(t, kICMPEchoID);
        q.ICMPSeq = LoadBE16(t, kICMPEchoSeq);
      }
      break;
    case kProtoUDP:
    case kProtoTCP:
      // Four bytes are enough for both ports, so a quote cut there still yields them and leaves
      // the UDP checksum or TCP sequence at 0.
      if (n >= 4) {
        q.SrcPort = LoadBE16(t, kUDPSrcPort);
        q.DstPort = LoadBE16(t, kUDPDstPort);
      }
      if (n >= 8) {
        if (q.Proto == kProtoUDP) {
          q.UDPChecksum = LoadBE16(t, kUDPChecksum);
        } else {
          q.TCPSeq = LoadBE32(t, kTCPSeq);
        }
      }
      break;
    default:
      break;
  }
  // For TCP this starts inside the TCP header, at its byte 8, not at the application data.
  if (n > kQuotedTransportLen) q.Payload = t.subspan(kQuotedTransportLen);
}

}  // namespace

MessageKind Message::Kind() const {
  if (IPv6) {
    switch (Type) {
      case kICMPv6EchoReply: return MessageKind::kEchoReply;
      case kICMPv6Echo: return MessageKind::kEchoRequest;
      case kICMPv6TimeExceeded: return MessageKind::kTimeExceeded;
      case kICMPv6Unreachable: return MessageKind::kUnreachable;
      case kICMPv6PacketTooBig: return MessageKind::kPacketTooBig;
      case kICMPv6ParamProblem: return MessageKind::kParamProblem;
      default: return MessageKind::kOther;
    }
  }
  switch (Type) {
    case kICMPv4EchoReply: return MessageKind::kEchoReply;
    case kICMPv4Echo: return MessageKind::kEchoRequest;
    case kICMPv4TimeExceeded: return MessageKind::kTimeExceeded;
    case kICMPv4Unreachable: return MessageKind::kUnreachable;
    case kICMPv4ParamProblem: return MessageKind::kParamProblem;
    default: return MessageKind::kOther;
  }
}

ExtensionSplit splitExtension(std::span<const uint8_t> b, size_t length) {
  if (length > 0) {
    if (length >= kExtMinQuoteLen && length < b.size() && IsValidExtension(b.subspan(length))) {
      return {b.first(length), b.subspan(length)};
    }
    // The declared length bounds the quote even when no extension is accepted: 17 words over 100
    // bytes keep the first 68 and drop the other 32.
    if (length < b.size()) return {b.first(length), {}};
    return {b, {}};
  }
  // With no declared length, 144 bytes split into a 128-byte quote and a 16-byte extension if that
  // one verifies. Otherwise everything, padding included, stays in the quote.
  if (b.size() >= kExtMinQuoteLen + kExtHeaderLen && IsValidExtension(b.subspan(kExtMinQuoteLen))) {
    return {b.first(kExtMinQuoteLen), b.subspan(kExtMinQuoteLen)};
  }
  return {b, {}};
}

std::vector<MPLSEntry> parseMPLSObjects(std::span<const uint8_t> ext) {
  std::vector<MPLSEntry> out;
  if (ext.size() < kExtHeaderLen) return out;
  size_t off = kExtHeaderLen;
  // `off` never passes ext.size(), because `len` is checked against the remainder before it is
  // added, so this unsigned subtraction cannot wrap.
  while (ext.size() - off >= kExtObjectHeaderLen) {
    const size_t len = LoadBE16(ext, off + kExtObjectLen);
    // A length of 0 would otherwise keep the loop on the same object forever. Entries already
    // collected are kept when a later object is malformed.
    if (len < kExtObjectHeaderLen || len > ext.size() - off) break;
    if (ext[off + kExtObjectClass] == kMPLSClass && ext[off + kExtObjectCType] == kMPLSCType) {
      for (size_t e = off + kExtObjectHeaderLen; e + kMPLSEntryLen <= off + len; e += kMPLSEntryLen) {
        const uint32_t v = LoadBE32(ext, e);
        // The word 0x0012bb01 gives label 0x12b = 299, TC 5, bottom set and TTL 1.
        out.push_back(MPLSEntry{
            .Label = v >> 12,
            .TC = static_cast<uint8_t>((v >> 9) & 7),
            .Bottom = ((v >> 8) & 1) != 0,
            .TTL = static_cast<uint8_t>(v & 0xFF),
        });
      }
    }
    off += len;
  }
  return out;
}

namespace {

// Fills `q` (default-constructed) from the quoted packet `b`.
const Error* ReadQuote(std::span<const uint8_t> b, bool ipv6, probe::Quote& q) {
  q.IPv6 = ipv6;
  size_t transport = 0;
  bool first_fragment = true;
  if (ipv6) {
    if (b.size() < kIPv6HeaderLen) return &kErrPacketTooShort;
    if ((b[0] >> 4) != 6) return &kErrWrongIPVersion;
    q.TTL = b[kIPv6HopLimit];
    detail::SetIPv6(q.Src, b, kIPv6Src);
    detail::SetIPv6(q.Dst, b, kIPv6Dst);
    const IPv6Transport t = ipv6Transport(b);
    q.Proto = t.Proto;
    transport = t.Offset;
    first_fragment = t.FirstFragment;
  } else {
    detail::IPv4Fields h;
    if (const Error* e = detail::ReadIPv4(b, h)) return e;
    detail::SetIPv4(q.Src, b, kIPv4Src);
    detail::SetIPv4(q.Dst, b, kIPv4Dst);
    q.Proto = h.Proto;
    q.ID = h.ID;
    q.TTL = h.TTL;
    transport = h.HeaderLen;
    first_fragment = h.FragOffset == 0;
  }
  // A non-first fragment carries bytes from the middle of the datagram, which would be misread as
  // ports, so its transport fields stay 0. A negative Proto means the extension headers could not
  // be walked.
  if (first_fragment && q.Proto >= 0) ReadQuotedTransport(b.subspan(transport), q);
  return nullptr;
}

// Fills `m` (default-constructed) from the received bytes `b`.
const Error* ReadMessage(std::span<const uint8_t> b, bool ipv6, Message& m) {
  m.IPv6 = ipv6;
  // A first byte from 0x45 to 0x4F is taken as an IPv4 header; the ICMPv4 types parsed below are
  // small numbers such as 0, 3, 8 and 11, so they do not collide with it.
  if (!ipv6 && b.size() >= kIPv4MinHeaderLen && (b[0] >> 4) == 4 && (b[0] & 0x0F) > 4) {
    detail::IPv4Fields h;
    if (const Error* e = detail::ReadIPv4(b, h)) return e;
    if (h.Proto != kProtoICMP) return &kErrNotICMP;
    detail::SetIPv4(m.Src, b, kIPv4Src);
    detail::SetIPv4(m.Dst, b, kIPv4Dst);
    m.TTL = h.TTL;
    b = b.subspan(h.HeaderLen);
  }
  // This one check covers every fixed header field read below, including the echo ID, the length
  // byte and the MTU.
  if (b.size() < kICMPHeaderLen) return &kErrPacketTooShort;
  m.Type = b[kICMPType];
  m.Code = b[kICMPCode];
  m.Checksum = LoadBE16(b, kICMPChecksum);

  if (IsEcho(m.Type, ipv6)) {
    m.ID = LoadBE16(b, kICMPEchoID);
    m.Seq = LoadBE16(b, kICMPEchoSeq);
    m.Data = b.subspan(kICMPHeaderLen);
    return nullptr;
  }
  // Other types, such as a redirect, succeed without a Quote, and Kind() reports them as kOther.
  if (!IsError(m.Type, ipv6)) return nullptr;

  size_t declared = 0;
  if (!ipv6) {
    declared = size_t{b[kICMPv4Length]} * kICMPv4LengthUnit;
    if (m.Type == kICMPv4Unreachable && m.Code == kICMPv4CodeFragNeeded) {
      m.MTU = LoadBE16(b, kICMPv4NextHopMTU);
    }
  } else if (m.Type == kICMPv6Unreachable || m.Type == kICMPv6TimeExceeded) {
    // A length byte of 16 means 16 x 8 = 128 bytes. The other two ICMPv6 errors use these header
    // bytes for the MTU or the pointer, so `declared` stays 0 for them.
    declared = size_t{b[kICMPv6Length]} * kICMPv6LengthUnit;
  } else if (m.Type == kICMPv6PacketTooBig) {
    // The MTU is 32 bits on the wire; values above INT_MAX are nonsense and
    // are clamped rather than wrapped to a negative size.
    const uint32_t mtu = LoadBE32(b, kICMPv6MTU);
    m.MTU = mtu > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(mtu);
  }
  // Splitting before the quote is read keeps an accepted extension out of the quote's Payload.
  const ExtensionSplit split = splitExtension(b.subspan(kICMPHeaderLen), declared);
  if (!split.Extension.empty()) {
    m.Extension = true;
    m.MPLS = parseMPLSObjects(split.Extension);
  }
  // A quote that cannot be parsed fails the whole message, even though its type, code and labels
  // were already read.
  return ReadQuote(split.Quoted, ipv6, m.Quote.emplace());
}

}  // namespace

// Both wrappers fill the object they return and return it on every path, so
// the result is built in place (no copy of the addresses it holds).
Expected<probe::Quote> ParseQuote(std::span<const uint8_t> b, bool ipv6) {
  Expected<probe::Quote> out(std::in_place);
  if (const Error* e = ReadQuote(b, ipv6, *out)) out = Fail(*e);
  return out;
}

Expected<Message> ParseICMP(std::span<const uint8_t> b, bool ipv6) {
  Expected<Message> out(std::in_place);
  // Assigning the failure discards the partly filled Message, so callers never see half a result.
  if (const Error* e = ReadMessage(b, ipv6, *out)) out = Fail(*e);
  return out;
}

}  // namespace tarnd::probe

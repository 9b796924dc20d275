/*
 * Fills a request's zero and empty fields with defaults and refuses what is out of range or
 * inconsistent. Checks run in order and return at the first failure, so a request with several
 * faults reports one.
 */
#include "probe/request.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"
#include "probe/errors.h"

namespace tarnd::probe {

std::string AddrText(const IpAddr& addr) {
  return addr.valid() ? addr.ToString() : std::string("invalid IP");
}

Expected<Request> Normalize(Request req) {
  req.Dst = req.Dst.Unmap();
  if (!req.Dst.valid() || req.Dst.IsUnspecified()) {
    return Fail(fmt::format("probe: invalid destination {}", AddrText(req.Dst)));
  }
  if (req.TTL == 0) req.TTL = kDefaultTTL;
  if (req.TTL < 1 || req.TTL > 255) {
    return Fail(fmt::format("probe: TTL {} out of range 1-255", req.TTL));
  }
  req.Proto = Lower(Trim(req.Proto));
  if (req.Proto.empty()) req.Proto = kProtoICMP;
  if (req.Proto != kProtoICMP && req.Proto != kProtoUDP && req.Proto != kProtoTCP) {
    return std::unexpected(Unsupported("unknown protocol {}", tarnd::Quote(req.Proto)));
  }
  // Compares the already trimmed and lower-cased Proto; for icmp a zero port stays 0 and passes
  // the range check.
  if (req.Port == 0) {
    if (req.Proto == kProtoUDP) req.Port = kDefaultUDPPort;
    if (req.Proto == kProtoTCP) req.Port = kDefaultTCPPort;
  }
  if (req.Port < 0 || req.Port > 65535) {
    return Fail(fmt::format("probe: port {} out of range", req.Port));
  }
  if (req.Size == 0) req.Size = kDefaultSize;
  if (req.Size < 0 || req.Size > 65535) {
    return Fail(fmt::format("probe: size {} out of range", req.Size));
  }
  if (req.Payload.empty()) req.Payload.assign(kDefaultPayload.begin(), kDefaultPayload.end());
  if (req.Timeout == std::chrono::nanoseconds::zero()) req.Timeout = kDefaultTimeout;
  if (req.Timeout < std::chrono::nanoseconds::zero()) return Fail("probe: negative timeout");
  if (req.Src.valid()) {
    req.Src = req.Src.Unmap();
    // Src was unmapped just above and Dst at the top, so a mapped source with an IPv4 destination
    // counts as the same family.
    if (req.Src.is4() != req.Dst.is4()) {
      return Fail(fmt::format("probe: source {} and destination {} are different families",
                              AddrText(req.Src), AddrText(req.Dst)));
    }
  }
  return req;
}

}  // namespace tarnd::probe

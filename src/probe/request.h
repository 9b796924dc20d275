// Request: one probe as the scheduler asks for it, and its normalisation.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"

namespace tarnd::probe {

inline constexpr int kDefaultTTL = 64;
inline constexpr int kDefaultUDPPort = 33434;
inline constexpr int kDefaultTCPPort = 443;
inline constexpr int kDefaultSize = 56;
inline constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(3);
inline constexpr std::string_view kDefaultPayload = "VOVove ";

inline constexpr std::string_view kProtoICMP = "icmp";
inline constexpr std::string_view kProtoUDP = "udp";
inline constexpr std::string_view kProtoTCP = "tcp";

struct Request {
  IpAddr Dst;                           // required
  int TTL = 0;                          // 0 means 64; 1-255
  std::string Proto;                    // "icmp", "udp" or "tcp"; empty means "icmp"
  int Port = 0;                         // 0 means 33434 (udp) or 443 (tcp)
  int Size = 0;                         // whole IP packet size; 0 means 56
  bool DF = false;                      // don't fragment
  std::vector<uint8_t> Payload;         // fill pattern; empty means "VOVove "
  std::chrono::nanoseconds Timeout{0};  // 0 means 3 s; negative is refused
  IpAddr Src;                           // optional source; same family as Dst
  std::string Iface;                    // optional interface name
  uint16_t FlowID = 0;                  // Paris flow identifier; 0 for classic probes
  uint64_t Tag = 0;                     // the caller's identifier, echoed in the Result
};

// The request with its defaults applied and its limits checked: addresses
// IPv4-mapped turned into IPv4, Proto trimmed and lower-cased. Errors:
// "probe: invalid destination %v", "probe: TTL %d out of range 1-255",
// an unavailable error for an unknown protocol, "probe: port %d out of
// range", "probe: size %d out of range", "probe: negative timeout",
// "probe: source %v and destination %v are different families".
[[nodiscard]] Expected<Request> Normalize(Request req);

// An address as error messages print it: the empty address is "invalid IP".
std::string AddrText(const IpAddr& addr);

}  // namespace tarnd::probe

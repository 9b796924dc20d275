// matchKey: what identifies one probe among the answers that arrive.
//
// A key is compared as a whole. Senders register a probe under the keys of
// the packet they send; receivers rebuild the same keys from what an answer
// quotes or carries. The key is a small trivially-copyable value, so a
// lookup costs no allocation.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>

#include "base/ip_addr.h"

namespace tarnd::probe {

inline constexpr uint8_t kKeyProtoEcho = 1;  // ICMP echo, both families
inline constexpr uint8_t kKeyProtoTCP = 6;
inline constexpr uint8_t kKeyProtoUDP = 17;

// Offset added to an IPv4 identification to keep it apart from UDP
// checksums in the `c` field of UDP keys.
inline constexpr uint32_t kIPIDKeyBase = 0x10000;

struct matchKey {
  uint8_t proto = 0;  // kKeyProto...
  bool v6 = false;    // the probe is IPv6
  // The destination in key form (see addrKey): 0, 4 or 16 bytes; no
  // destination (length 0) for ICMP echo.
  uint8_t dst_len = 0;
  std::array<uint8_t, 16> dst{};
  uint16_t a = 0;  // echo identifier, or the probe's source port
  uint16_t b = 0;  // echo sequence, or the probe's destination port
  uint32_t c = 0;  // UDP: 0, checksum or kIPIDKeyBase + IPv4 id; TCP: 0 or ISN

  IpAddr Dst() const;

  friend bool operator==(const matchKey& x, const matchKey& y) {
    return x.proto == y.proto && x.v6 == y.v6 && x.dst_len == y.dst_len && x.a == y.a &&
           x.b == y.b && x.c == y.c && x.dst == y.dst;
  }
};

struct matchKeyHash {
  size_t operator()(const matchKey& k) const noexcept;
};

// The address in key form: zone removed, IPv4-mapped IPv6 turned into IPv4.
IpAddr addrKey(const IpAddr& addr);

matchKey udpKey(const IpAddr& dst, uint16_t sport, uint16_t dport, uint32_t c);
matchKey tcpKey(const IpAddr& dst, uint16_t sport, uint16_t dport, uint32_t c);
matchKey echoKey(bool ipv6, uint16_t id, uint16_t seq);

}  // namespace tarnd::probe

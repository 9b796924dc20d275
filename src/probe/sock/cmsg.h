// The control data that comes with a received message, read as plain bytes.
//
// ParseCmsgs walks the kernel's cmsghdr records with explicit bounds checks
// and picks what the prober needs: the kernel receive time (SO_TIMESTAMPNS or
// SO_TIMESTAMP), the received TTL / hop limit (IP_TTL, IPV6_HOPLIMIT) and an
// error-queue record (IP_RECVERR / IPV6_RECVERR: a sock_extended_err and the
// address of the node that reported it). It never fails: malformed or
// truncated records end the walk and keep what was read before them. Pure
// (no system calls), so any byte string is a valid input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/ip_addr.h"
#include "base/wall_time.h"

namespace tarnd::probe {

// Who produced an error-queue record (the kernel's SO_EE_ORIGIN_* values).
enum class ErrOrigin : uint8_t {
  kNone = 0,
  kLocal = 1,  // the local stack (for example a datagram larger than the path MTU)
  kIcmp = 2,   // an ICMP message
  kIcmp6 = 3,  // an ICMPv6 message
};

// One error-queue record.
struct SockErr {
  uint32_t errnum = 0;  // the errno the kernel maps the error to
  uint8_t origin = 0;   // an ErrOrigin value (others are kept as they are)
  uint8_t type = 0;     // ICMP / ICMPv6 type
  uint8_t code = 0;     // ICMP / ICMPv6 code
  uint32_t info = 0;    // the MTU of "fragmentation needed" / "packet too big"
  uint32_t data = 0;
  IpAddr offender;      // who sent the ICMP message; invalid when absent
  IpAddr dst;           // the original destination (from the message's name)
  uint16_t dst_port = 0;

  ErrOrigin origin_kind() const { return static_cast<ErrOrigin>(origin); }
  bool from_icmp() const { return origin == 2 || origin == 3; }
};

struct RecvMeta {
  int hop_limit = 0;      // received TTL / hop limit; 0 when not given
  WallTime kernel_time{}; // kernel receive time; the zero time when not given
  std::optional<SockErr> err;  // present for an error-queue message
};

// Parses `control` (msg_control as filled by recvmsg, msg_controllen bytes).
// `name` is the message's msg_name: for an error-queue message it holds the
// original destination, copied into err->dst / dst_port.
RecvMeta ParseCmsgs(std::span<const uint8_t> control, std::span<const uint8_t> name = {});

// A kernel time value: 16 bytes are a 64-bit seconds and a 64-bit sub-second
// field, 8 bytes two 32-bit fields (native order); `nanos` says whether the
// sub-second field counts nanoseconds (timespec) or microseconds (timeval).
// Other lengths, negative values or an out-of-range sub-second field give the
// zero time.
WallTime KernelTime(std::span<const uint8_t> b, bool nanos);

}  // namespace tarnd::probe

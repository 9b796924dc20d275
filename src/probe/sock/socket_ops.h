// Creating, binding and configuring sockets with Linux's option names.
//
// Every function works on a raw descriptor the caller owns and returns the
// system's failure as SysErr(errno) (recognisable through wrappings), with the
// message prefixes noted below. None of them blocks.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/ip_addr.h"

namespace tarnd::probe {

// A new socket, close-on-exec and non-blocking from its creation (so a fork
// in another thread can never inherit it).
Expected<int> SysSocket(int family, int type, int protocol);

// The TTL of outgoing packets: IP_TTL, or IPV6_UNICAST_HOPS for IPv6.
Expected<void> SetTTL(int fd, bool v6, int ttl);

// Don't-fragment: IPv4 IP_MTU_DISCOVER = IP_PMTUDISC_DO when on and
// IP_PMTUDISC_DONT when off (Linux's default would set DF as well);
// IPv6 IPV6_DONTFRAG 1 or 0.
Expected<void> SetDF(int fd, bool v6, bool on);

// Restricts the socket to the interface `name` (SO_BINDTODEVICE); an unknown
// name gives "probe: interface \"<name>\": <cause>". `v6` is unused on Linux
// (one option for both families) and kept so callers stay portable.
Expected<void> BindDevice(int fd, bool v6, const std::string& name);

// Binds to `src`, port 0; error "probe: bind <src>: <cause>".
Expected<void> BindAddr(int fd, const IpAddr& src);

// Binds to `src`, or the unspecified address of the family when `src` is
// invalid, port 0, and returns the local port the kernel chose; errors
// "probe: bind: <cause>", "probe: getsockname: <cause>".
Expected<uint16_t> BindLocal(int fd, bool v6, const IpAddr& src);

// Sets an integer socket option.
Expected<void> SetIntOpt(int fd, int level, int name, int value);

// Queues ICMP errors about this socket's packets on its error queue
// (IP_RECVERR / IPV6_RECVERR); read them with recvmsg(MSG_ERRQUEUE).
Expected<void> EnableRecvErr(int fd, bool v6);

// Kernel receive times in nanoseconds as control data (SO_TIMESTAMPNS).
Expected<void> EnableTimestamps(int fd);

// The received TTL / hop limit as control data (IP_RECVTTL /
// IPV6_RECVHOPLIMIT).
Expected<void> EnableRecvHopLimit(int fd, bool v6);

}  // namespace tarnd::probe

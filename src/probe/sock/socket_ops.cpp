/*
 * Wraps the system calls that create, configure and bind a socket, turning each failure into an
 * Expected error taken from errno. The integer options go through SetIntOpt, with v6 choosing
 * level and option name. Both address binds get their structure from SockaddrOf, and BindLocal
 * also reads the result back through AddrOf. A failed call leaves the descriptor open for the
 * caller to close.
 */
#include "probe/sock/socket_ops.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "probe/sock/sockaddr.h"
#include "probe/sock/sys_error.h"

namespace tarnd::probe {

Expected<int> SysSocket(int family, int type, int protocol) {
  int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (fd < 0) return Fail(LastSysErr());
  return fd;
}

Expected<void> SetIntOpt(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return Fail(LastSysErr());
  return {};
}

Expected<void> SetTTL(int fd, bool v6, int ttl) {
  return v6 ? SetIntOpt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, ttl)
            : SetIntOpt(fd, IPPROTO_IP, IP_TTL, ttl);
}

Expected<void> SetDF(int fd, bool v6, bool on) {
  if (v6) return SetIntOpt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, on ? 1 : 0);
  return SetIntOpt(fd, IPPROTO_IP, IP_MTU_DISCOVER, on ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT);
}

Expected<void> BindDevice(int fd, bool /*v6*/, const std::string& name) {
  // The index itself goes unused. The lookup makes an unknown name an error that quotes it, and
  // stops an empty name, which Linux would take as a request to remove the binding.
  auto idx = IfIndex(name);
  if (!idx) return Fail(idx.error());
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.data(),
                   static_cast<socklen_t>(name.size())) != 0) {
    return Fail(LastSysErr());
  }
  return {};
}

Expected<void> BindAddr(int fd, const IpAddr& src) {
  auto sa = SockaddrOf(src, 0);
  if (!sa) return Fail(Error::Wrap("probe: bind " + src.ToString(), sa.error()));
  if (::bind(fd, sa->ptr(), sa->len) != 0) {
    return Fail(Error::Wrap("probe: bind " + src.ToString(), LastSysErr()));
  }
  return {};
}

Expected<uint16_t> BindLocal(int fd, bool v6, const IpAddr& src) {
  IpAddr addr = src;
  // Only here does v6 matter; a valid src sets the family by itself.
  if (!addr.valid()) addr = v6 ? IpAddr::V6({}) : IpAddr::V4({});
  auto sa = SockaddrOf(addr, 0);
  if (!sa) return Fail(Error::Wrap("probe: bind", sa.error()));
  // A descriptor that is already bound fails here with EINVAL.
  if (::bind(fd, sa->ptr(), sa->len) != 0) return Fail(Error::Wrap("probe: bind", LastSysErr()));
  SockAddr local;
  // getsockname reads this as the buffer's capacity and overwrites it with the address size. Left
  // at 0, nothing would be stored and the port would come back as 0.
  local.len = sizeof local.ss;
  if (::getsockname(fd, local.ptr(), &local.len) != 0) {
    return Fail(Error::Wrap("probe: getsockname", LastSysErr()));
  }
  return AddrOf(local).second;
}

Expected<void> EnableRecvErr(int fd, bool v6) {
  return v6 ? SetIntOpt(fd, IPPROTO_IPV6, IPV6_RECVERR, 1)
            : SetIntOpt(fd, IPPROTO_IP, IP_RECVERR, 1);
}

Expected<void> EnableTimestamps(int fd) { return SetIntOpt(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1); }

Expected<void> EnableRecvHopLimit(int fd, bool v6) {
  return v6 ? SetIntOpt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, 1)
            : SetIntOpt(fd, IPPROTO_IP, IP_RECVTTL, 1);
}

}  // namespace tarnd::probe

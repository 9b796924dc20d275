/*
 * Makes one non-blocking recvmsg call into the caller's buffers, then turns the raw name and
 * control bytes it filled into an address, a port and metadata.
 */
#include "probe/sock/recv.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "probe/sock/sys_error.h"

namespace tarnd::probe {

Expected<Received> RecvMsg(int fd, RxBuf& buf, int flags) {
  SockAddr name;
  iovec iov{buf.b.data(), buf.b.size()};
  msghdr msg{};
  msg.msg_name = &name.ss;
  msg.msg_namelen = sizeof name.ss;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = buf.oob.data();
  msg.msg_controllen = buf.oob.size();
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, flags | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(LastSysErr());
  name.len = msg.msg_namelen;
  Received r;
  r.data = std::span<const uint8_t>(buf.b.data(), static_cast<size_t>(n));
  // The kernel can report a longer name than fitted, so the view is clamped to the storage. The
  // same bytes supply the sender and, for an error-queue message, err->dst.
  std::span<const uint8_t> name_bytes(reinterpret_cast<const uint8_t*>(&name.ss),
                                      std::min<size_t>(name.len, sizeof name.ss));
  auto [from, port] = AddrOfBytes(name_bytes);
  r.from = from;
  r.port = port;
  r.meta = ParseCmsgs(std::span<const uint8_t>(
                          buf.oob.data(), std::min<size_t>(msg.msg_controllen, buf.oob.size())),
                      name_bytes);
  r.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  return r;
}

}  // namespace tarnd::probe

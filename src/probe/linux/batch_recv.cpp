/*
 * Reads a batch of datagrams with one system call and presents each as a Received that points into
 * the object's own buffers. The constructor ties each slot to its buffer, and read() resets the
 * headers, receives, then parses sender and control data.
 */
#include "probe/linux/batch_recv.h"

#include <cerrno>

#include "probe/sock/sys_error.h"

namespace tarnd::probe {

batchRx::batchRx() {
  for (size_t i = 0; i < kBatch; ++i) iov_[i] = iovec{data_[i].data(), kSlotBytes};
}

Expected<std::span<const Received>> batchRx::read(int fd, int flags) {
  // The kernel overwrites the name and control lengths with what it used, so they must be restored
  // before each call or later messages could lose data.
  for (size_t i = 0; i < kBatch; ++i) {
    msghdr& h = msgs_[i].msg_hdr;
    h = msghdr{};
    h.msg_name = &names_[i];
    h.msg_namelen = sizeof names_[i];
    h.msg_iov = &iov_[i];
    h.msg_iovlen = 1;
    h.msg_control = control_[i].b.data();
    h.msg_controllen = kControlBytes;
    msgs_[i].msg_len = 0;
  }
  int n;
  do {
    n = ::recvmmsg(fd, msgs_.data(), kBatch, flags | MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::span<const Received>();
    return Fail(LastSysErr());
  }
  for (int i = 0; i < n; ++i) {
    const msghdr& h = msgs_[i].msg_hdr;
    Received& r = out_[i];
    // With MSG_TRUNC in flags the kernel reports the full datagram length, so a 3000-byte message
    // is cut to the 2048 bytes stored.
    size_t len = std::min<size_t>(msgs_[i].msg_len, kSlotBytes);
    r.data = std::span<const uint8_t>(data_[i].data(), len);
    std::span<const uint8_t> name(reinterpret_cast<const uint8_t*>(&names_[i]),
                                  std::min<size_t>(h.msg_namelen, sizeof names_[i]));
    auto [from, port] = AddrOfBytes(name);
    r.from = from;
    r.port = port;
    r.meta = ParseCmsgs(std::span<const uint8_t>(control_[i].b.data(),
                                                 std::min<size_t>(h.msg_controllen, kControlBytes)),
                        name);
    r.truncated = (h.msg_flags & MSG_TRUNC) != 0;
  }
  return std::span<const Received>(out_.data(), static_cast<size_t>(n));
}

}  // namespace tarnd::probe

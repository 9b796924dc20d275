// Receiving one message with its sender and control data.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/ip_addr.h"
#include "probe/sock/cmsg.h"
#include "probe/sock/sockaddr.h"

namespace tarnd::probe {

// The buffers of one receiving socket: 64 KiB of payload and 1 KiB of
// control data. Only the socket's reader uses it (not thread-safe).
struct RxBuf {
  std::array<uint8_t, 64 * 1024> b{};
  alignas(size_t) std::array<uint8_t, 1024> oob{};
};

// One received message. `data` points into the RxBuf and stays valid until
// the next receive into the same buffer.
struct Received {
  std::span<const uint8_t> data;
  IpAddr from;         // the sender; for MSG_ERRQUEUE the original destination
  uint16_t port = 0;   // its port (host order)
  RecvMeta meta;       // from the control data
  bool truncated = false;  // the payload did not fit the buffer
};

// recvmsg(fd) with `flags` (MSG_DONTWAIT is added; MSG_ERRQUEUE reads the
// error queue). Fails with SysErr(EAGAIN) when nothing is waiting.
Expected<Received> RecvMsg(int fd, RxBuf& buf, int flags = 0);

}  // namespace tarnd::probe

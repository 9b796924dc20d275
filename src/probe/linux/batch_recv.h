// batchRx: reads up to kBatch messages from a socket with one recvmmsg call,
// each with its sender and control data. The ICMP sockets of a busy prober
// hold many answers at once; one system call for a batch halves the cost of
// reading them.
//
// Owned by one socket's reader (not thread-safe). The spans in what read()
// returns point into the object and stay valid until the next read().
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "probe/sock/recv.h"

namespace tarnd::probe {

class batchRx {
 public:
  static constexpr size_t kBatch = 32;
  // Enough for any ICMP error (IPv6 quotes stop at 1280 bytes) and for the
  // UDP answers of probes; larger messages arrive truncated.
  static constexpr size_t kSlotBytes = 2048;
  static constexpr size_t kControlBytes = 256;

  batchRx();

  // Receives what is waiting (MSG_DONTWAIT added; MSG_ERRQUEUE for the
  // error queue). An empty span when nothing is; errors other than EAGAIN
  // are returned.
  Expected<std::span<const Received>> read(int fd, int flags = 0);

 private:
  std::array<std::array<uint8_t, kSlotBytes>, kBatch> data_{};
  struct alignas(size_t) Control {
    std::array<uint8_t, kControlBytes> b;
  };
  std::array<Control, kBatch> control_{};
  std::array<sockaddr_storage, kBatch> names_{};
  std::array<iovec, kBatch> iov_{};
  std::array<mmsghdr, kBatch> msgs_{};
  std::array<Received, kBatch> out_{};
};

}  // namespace tarnd::probe

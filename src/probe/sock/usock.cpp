#include "probe/sock/usock.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "probe/sock/socket_ops.h"
#include "probe/sock/sys_error.h"

namespace tarnd::probe {

namespace {

constexpr int kSendAttempts = 4;

// The errors the kernel makes of ICMP answers. A socket that receives such
// an answer (IP_RECVERR, or a connected socket) keeps it as a pending error
// that the next send returns instead of sending; that send consumed it, so
// trying again sends the packet. A genuine failure repeats and is returned.
bool MaybePendingError(int e) {
  switch (e) {
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ECONNREFUSED:
    case EMSGSIZE:
    case EPROTO:
    case EACCES:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

}  // namespace

USock::USock(int fd, bool v6, std::string name) : fd_(fd), v6_(v6), name_(std::move(name)) {
  state_.fd = fd;
}

USock::~USock() { Close(); }

Expected<void> USock::SendTo(std::span<const uint8_t> packet, const SockAddr& to, int ttl,
                             int df) {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_.closed) return Fail(kErrProberClosed);
  if (ttl > 0 && ttl != state_.ttl) {
    auto r = SetTTL(fd_, v6_, ttl);
    if (!r) return Fail(Error::Wrap("probe: set TTL", r.error()));
    state_.ttl = ttl;
  }
  if (df != -1 && df != state_.df) {
    auto r = SetDF(fd_, v6_, df == 1);
    if (!r && df == 1) return Fail(Error::Wrap("probe: set don't-fragment", r.error()));
    state_.df = static_cast<int8_t>(df);
  }
  for (int attempt = 0;; ++attempt) {
    ssize_t n = ::sendto(fd_, packet.data(), packet.size(), MSG_NOSIGNAL, to.ptr(), to.len);
    if (n >= 0) return {};
    int e = errno;
    if ((e != EINTR && !MaybePendingError(e)) || attempt + 1 >= kSendAttempts) {
      return Fail(SysErr(e));
    }
  }
}

void USock::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_.closed) return;
  state_.closed = true;
  state_.fd = -1;
  ::close(fd_);
}

void USock::Abandon() {
  std::lock_guard<std::mutex> lock(mu_);
  state_.closed = true;
  state_.fd = -1;
}

}  // namespace tarnd::probe

#include "probe/sock/usock.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "probe/sock/socket_ops.h"
#include "probe/sock/sys_error.h"

namespace tarnd::probe {

namespace {

constexpr int kSendAttempts = 4;
// Messages given to one sendmmsg call (the kernel takes at most 1024).
constexpr size_t kMaxBatch = 256;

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

Expected<void> USock::setOptionsLocked(int ttl, int df) {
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
  return {};
}

Expected<void> USock::SendTo(std::span<const uint8_t> packet, const SockAddr& to, int ttl,
                             int df) {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_.closed) return Fail(kErrProberClosed);
  if (auto set = setOptionsLocked(ttl, df); !set) return set;
  for (int attempt = 0;; ++attempt) {
    ssize_t n = ::sendto(fd_, packet.data(), packet.size(), MSG_NOSIGNAL, to.ptr(), to.len);
    if (n >= 0) {
      sentOnce.store(true, std::memory_order_relaxed);
      return {};
    }
    int e = errno;
    if ((e != EINTR && !MaybePendingError(e)) || attempt + 1 >= kSendAttempts) {
      return Fail(SysErr(e));
    }
  }
}

void USock::SendMany(std::span<const OutPacket> packets,
                     std::vector<std::pair<size_t, Error>>& failed) {
  // Reused by every call on this thread: no allocation per packet.
  thread_local std::vector<mmsghdr> msgs;
  thread_local std::vector<iovec> iovs;
  std::lock_guard<std::mutex> lock(mu_);
  size_t i = 0;
  while (i < packets.size()) {
    if (state_.closed) {
      for (; i < packets.size(); ++i) failed.emplace_back(i, Error(kErrProberClosed));
      return;
    }
    // The run of packets that share the options of packets[i].
    size_t end = i + 1;
    while (end < packets.size() && end - i < kMaxBatch && packets[end].ttl == packets[i].ttl &&
           packets[end].df == packets[i].df) {
      ++end;
    }
    if (auto set = setOptionsLocked(packets[i].ttl, packets[i].df); !set) {
      for (; i < end; ++i) failed.emplace_back(i, set.error());
      continue;
    }
    msgs.assign(end - i, mmsghdr{});
    iovs.resize(end - i);
    for (size_t k = 0; k < end - i; ++k) {
      const OutPacket& p = packets[i + k];
      iovs[k] = iovec{const_cast<uint8_t*>(p.bytes.data()), p.bytes.size()};
      msghdr& h = msgs[k].msg_hdr;
      h.msg_name = const_cast<sockaddr*>(p.to->ptr());
      h.msg_namelen = p.to->len;
      h.msg_iov = &iovs[k];
      h.msg_iovlen = 1;
    }
    // A failing packet is tried again alone, as SendTo would; the packets
    // after it go on in the next call.
    size_t k = 0;
    int attempt = 0;
    while (k < end - i) {
      int n = ::sendmmsg(fd_, &msgs[k], static_cast<unsigned>(end - i - k), MSG_NOSIGNAL);
      if (n > 0) {
        sentOnce.store(true, std::memory_order_relaxed);
        k += static_cast<size_t>(n);
        attempt = 0;
        continue;
      }
      int e = n < 0 ? errno : EAGAIN;
      if ((e == EINTR || MaybePendingError(e)) && ++attempt < kSendAttempts) continue;
      failed.emplace_back(i + k, SysErr(e));
      ++k;
      attempt = 0;
    }
    i = end;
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

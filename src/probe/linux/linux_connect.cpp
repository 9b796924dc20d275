// TCP probes by non-blocking connect(): one SYN per probe, abandoned before
// the kernel would send it again.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include "probe/errors.h"
#include "probe/linux/linux_prober.h"
#include "probe/match/match_key.h"
#include "probe/sock/socket_ops.h"
#include "probe/sock/sys_error.h"

namespace tarnd::probe {
namespace {

bool HasPeer(int fd) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
}

}  // namespace

Expected<void> linuxProber::connectProbe(const Request& req, const SockAddr& to) {
  const bool v6 = req.Dst.is6();
  auto fd = SysSocket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (!fd) return Fail(fd.error());
  auto sock = std::make_shared<USock>(*fd, v6, "tcp-connect");
  if (auto r = SetTTL(*fd, v6, req.TTL); !r) return Fail(r.error());
  if (!req.Iface.empty()) {
    if (auto r = BindDevice(*fd, v6, req.Iface); !r) return Fail(r.error());
  }
  auto port = BindLocal(*fd, v6, req.Src);
  if (!port) return Fail(port.error());
  sock->port = *port;
  if (!raw_) {
    // No raw ICMP socket sees the routers' answers: the kernel queues them
    // on this socket (in SYN-SENT too) and then fails the connect.
    (void)EnableRecvErr(*fd, v6);
    (void)EnableRecvHopLimit(*fd, v6);
    (void)EnableTimestamps(*fd);
  }

  auto aborted = std::make_shared<std::atomic<bool>>(false);
  auto p = base_->c().newPending(req);
  p->keys = {tcpKey(req.Dst, sock->port, static_cast<uint16_t>(req.Port), 0)};

  // Abandons a connect that has not completed: the kernel then never sends
  // the SYN again, and a late SYN-ACK meets no socket.
  auto abort = [this, sock, aborted] {
    bool done = sock->Use([&](USock::State& st) {
      if (st.closed || HasPeer(st.fd)) return false;
      // Marked first: the shutdown itself wakes the reactor with a reset.
      aborted->store(true);
      if (::shutdown(st.fd, SHUT_RDWR) == 0) return true;
      aborted->store(false);
      return false;
    });
    if (done) r_->Remove(*sock);
    return done;
  };
  p->ambiguousAfter = kConnectRetransmit;
  pending* raw_p = p.get();
  const uint64_t timer =
      timers_.schedule(p->sent + kConnectAbort, [abort, raw_p, keep = std::weak_ptr(p)] {
        auto alive = keep.lock();
        if (!alive) return;
        if (abort() && WallNow() - raw_p->sent < kConnectRetransmit) {
          raw_p->sole.store(true, std::memory_order_release);
        }
      });
  p->release = [this, sock, timer] {
    timers_.cancel(timer);
    sock->Use([](USock::State& st) {
      if (st.closed) return;
      // Closing then resets the connection instead of a graceful close.
      linger l{1, 0};
      (void)::setsockopt(st.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    });
    r_->Remove(*sock);
  };
  if (auto added = base_->c().add(p); !added) {
    timers_.cancel(timer);
    p->release = nullptr;
    sock->Close();
    return Fail(added.error());
  }

  // Registered only once the connect is under way: an unconnected socket
  // polls as hung up. Poll is level-triggered, so a completion that comes
  // before the registration is still seen.
  answerInfo info;
  info.From = addrKey(req.Dst);
  int rc = sock->Use([&](USock::State& st) {
    if (st.closed) return EBADF;
    return ::connect(st.fd, to.ptr(), to.len) == 0 ? 0 : errno;
  });
  if (rc == EINPROGRESS) {
    auto spurious = std::make_shared<int>(0);
    auto reg = r_->Add(sock, POLLOUT, [this, p, aborted, spurious](USock& s, short ev) {
      if (aborted->load()) {
        r_->Remove(s);
        return;
      }
      // The ICMP message first: it says more than the failed connect it
      // caused (EHOSTUNREACH for a router's time exceeded, ECONNREFUSED for
      // a port unreachable that was no RST).
      if (!raw_ && (ev & POLLERR)) readErrQueue(rx_, s, errQueueOf::kTCP);
      onConnect(s, p, ev, *spurious);
    });
    if (reg) return {};
    sock->Close();
    info = answerInfo{};
    info.Kind = kKindError;
    info.Err = reg.error();
    base_->c().complete(p, info);
    return {};
  }
  info.At = WallNow();
  if (rc == 0) {
    info.Kind = kKindSynAck;
  } else if (rc == ECONNREFUSED) {
    info.Kind = kKindRst;
  } else {
    info = answerInfo{};
    info.Kind = kKindError;
    info.Err = SysErr(rc);
  }
  // Never registered: the release's removal would not close it.
  base_->c().complete(p, info);
  sock->Close();
  return {};
}

void linuxProber::onConnect(USock& s, const pendingPtr& p, short revents, int& spurious) {
  int err = 0;
  socklen_t len = sizeof err;
  bool read = ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) == 0;
  if (read) {
    answerInfo info;
    info.From = addrKey(p->req.Dst);
    info.At = WallNow();
    if (err == 0 && HasPeer(s.fd())) {
      info.Kind = kKindSynAck;
      base_->c().complete(p, info);
    } else if (err == 0) {
      const int before = spurious++;
      if (!(revents & (POLLERR | POLLHUP)) && before < 3) return;
    } else if (err == ECONNRESET || err == ECONNREFUSED) {
      info.Kind = kKindRst;
      base_->c().complete(p, info);
    }
    // Other errors (unreachable, timed out): an ICMP answer or the timeout
    // tells the probe's fate.
  }
  r_->Remove(s);
}

}  // namespace tarnd::probe

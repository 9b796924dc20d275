/*
 * Opens the sockets the machine allows, then turns each request into a probe that is registered
 * with the matching core before its packet leaves, so even an instant answer finds it. open()
 * decides once between raw and ping ICMP sockets and records what failed, and the senders consult
 * that record on every request. Send() normalises the request and picks a path by protocol, flow
 * and capture; the path finds or opens a socket by family, source and interface. Sockets pinned to
 * a source or interface live on leases and are swept when a new one is opened. Errors before
 * registration are returned, while send errors after it arrive as results.
 */
#include "probe/linux/linux_prober.h"

#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "probe/describe.h"
#include "probe/errors.h"
#include "probe/match/match_key.h"
#include "probe/packet/build.h"
#include "probe/payload.h"
#include "probe/raw/raw_prober.h"
#include "probe/send_batch.h"
#include "probe/sock/socket_ops.h"
#include "probe/sock/sys_error.h"

namespace tarnd::probe {
namespace {

constexpr int kRcvBuf = 1 << 20;
constexpr uint8_t kIPProtoICMP = 1;

int Family(bool v6) { return v6 ? AF_INET6 : AF_INET; }

// EPERM is the usual answer to a raw socket without privilege, EACCES to a ping socket outside the
// permitted groups. Both mean a lack of rights, not a passing failure.
bool Refused(const Error& e) { return e.Is(SysErr(EPERM)) || e.Is(SysErr(EACCES)); }

// Only the ICMP types that answer probes reach a raw socket: the kernel
// drops the rest (echo requests to this host, redirects...) before us.
void FilterICMP(int fd, bool v6) {
  if (v6) {
    icmp6_filter f;
    ICMP6_FILTER_SETBLOCKALL(&f);
    for (int t : {ICMP6_ECHO_REPLY, ICMP6_DST_UNREACH, ICMP6_PACKET_TOO_BIG, ICMP6_TIME_EXCEEDED,
                  ICMP6_PARAM_PROB}) {
      ICMP6_FILTER_SETPASS(t, &f);
    }
    (void)::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &f, sizeof f);
    return;
  }
  // ICMP_FILTER: a bit set blocks its type.
  icmp_filter f{};
  // The passed types are 0, 3, 11 and 12, so the mask before inversion is 0x1809 and the filter
  // holds 0xFFFFE7F6.
  f.data = ~((1u << ICMP_ECHOREPLY) | (1u << ICMP_DEST_UNREACH) | (1u << ICMP_TIME_EXCEEDED) |
             (1u << ICMP_PARAMETERPROB));
  (void)::setsockopt(fd, SOL_RAW, ICMP_FILTER, &f, sizeof f);
}

void SetRcvBuf(int fd) {
  // Past the administrator's limit only with privilege; then the plain form.
  if (!SetIntOpt(fd, SOL_SOCKET, SO_RCVBUFFORCE, kRcvBuf)) {
    (void)SetIntOpt(fd, SOL_SOCKET, SO_RCVBUF, kRcvBuf);
  }
}

// A raw socket sees echo replies meant for every process on the host, so a random identifier makes
// it unlikely that another program's replies carry ours. The value kept is the low 16 bits of the
// first draw.
uint16_t RandomEchoID() {
  std::random_device rd;
  uint64_t v = (uint64_t{rd()} << 32) | rd();
  return static_cast<uint16_t>(v >> 32);
}

// A failed open is reported as false, never as an error, which is why open() can dereference the
// result without a check.
Expected<bool> SocketOpens(bool v6, int type) {
  auto fd = SysSocket(Family(v6), type, 0);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

// The echo request in the IPv4 header that a header-supplying raw socket
// sends as it stands.
std::vector<uint8_t> EchoInIPv4(const Request& req, std::span<const uint8_t> echo) {
  IpAddr src = req.Src.valid() ? req.Src : IpAddr::V4({});
  return buildIPv4(src, req.Dst, kIPProtoICMP, static_cast<uint8_t>(req.TTL), req.DF, 0, echo,
                   false);
}

}  // namespace

linuxProber::linuxProber(std::unique_ptr<proberBase> base, std::unique_ptr<Reactor> r, bool raw,
                         uint16_t echo_id)
    : base_(std::move(base)), r_(std::move(r)), raw_(raw), echoID_(echo_id) {}

// Reactor handlers and timers hold a plain pointer to this object, so they are shut down before
// its members are destroyed.
linuxProber::~linuxProber() { (void)Close(); }

Expected<std::unique_ptr<linuxProber>> linuxProber::open(Options opts) {
  // Read first, because opts is moved into the base on the next line.
  const bool privileged = opts.Privileged;
  auto base = proberBase::newBase(std::move(opts));
  if (!base) return Fail(base.error());
  const uint16_t echo_id = RandomEchoID();
  proberBase* b = base->get();
  // The logger keeps a plain pointer to the base. It stays valid when the unique_ptr moves into
  // the prober, and r_ is declared after base_, so the reactor is destroyed first.
  auto reactor = Reactor::New([b](LogLevel level, std::string_view text) {
    b->logf(level, "{}", text);
  });
  if (!reactor) return Fail(reactor.error());

  capsInputs in;
  // Raw ICMP sockets when privileged; ping sockets otherwise, and also when
  // the kernel refuses raw ones to this process.
  bool raw = privileged;
  if (raw) {
    std::optional<Error> refused;
    // One family that opens is enough to stay raw. If IPv4 gives EPERM and IPv6 opens, refused is
    // cleared; if both give EPERM, the IPv4 error is kept and ping sockets are used. An error of
    // another sort ends the search without counting as a refusal, so on IPv4 it leaves raw on.
    for (bool v6 : {false, true}) {
      auto fd = SysSocket(Family(v6), SOCK_RAW, v6 ? IPPROTO_ICMPV6 : IPPROTO_ICMP);
      if (fd) {
        ::close(*fd);
        refused.reset();
        break;
      }
      if (!Refused(fd.error())) break;
      if (!refused) refused = fd.error();
    }
    if (refused) {
      raw = false;
      in.privilegedRequested = true;
      in.rawErr = refused;
    }
  }
  std::unique_ptr<linuxProber> p(
      new linuxProber(std::move(*base), std::move(*reactor), raw, echo_id));
  // A family that fails here does not fail open(): its error is kept in icmpErr_, and the senders
  // use it to refuse the probes that depend on that socket.
  for (bool v6 : {false, true}) {
    auto s = p->openICMP(v6, IpAddr(), "", true);
    if (s) {
      std::lock_guard lock(p->mu_);
      p->icmp_.emplace(SockKey{v6, IpAddr(), ""}, *s);
      p->icmpAny_[v6] = *s;
    } else {
      p->icmpErr_[v6] = s.error();
    }
  }
  in.icmp4Err = p->icmpErr_[0];
  in.icmp6Err = p->icmpErr_[1];
  in.udp4 = *SocketOpens(false, SOCK_DGRAM);
  in.udp6 = *SocketOpens(true, SOCK_DGRAM);
  in.tcp = *SocketOpens(false, SOCK_STREAM) || *SocketOpens(true, SOCK_STREAM);
  in.icmpRaw = p->raw_;
  if (p->raw_) {
    linuxProber* self = p.get();
    // The raw prober is handed the connect() path as a callback. Capturing the bare pointer works
    // because the object stays at its heap address when p is returned.
    auto rp = rawProber::open(*p->base_, *p->r_,
                              [self](const Request& r) { return self->sendTCPConnect(r); });
    if (rp) {
      p->rawp_ = std::move(*rp);
      in.raw = true;
      in.captureErr = p->rawp_->captureErr();
      in.capture = !in.captureErr;
      in.rawNotes = p->rawp_->notes();
    } else {
      // The raw ICMP sockets stay in use without rawp_; ordinary TCP probes then go by connect(),
      // and those with a flow are refused by Send().
      in.privilegedRequested = true;
      in.rawErr = rp.error();
    }
  }
  // Reported only when the IPv6 socket opened but rejected the option. If the socket itself
  // failed, in.icmp6Err already tells why.
  in.dontFrag6Refused = !p->icmpErr_[1] && !p->df6_;
  p->base_->caps = describe(in);
  p->base_->c().start();
  return p;
}

Expected<void> linuxProber::Close() {
  // Both a caller and the destructor may get here, so the work runs once and a concurrent caller
  // waits for it. Timers close before the reactor because a connect abort calls into the reactor.
  std::call_once(once_, [this] {
    if (base_) base_->c().close();
    timers_.close();
    if (r_) r_->Close();
    if (rawp_) rawp_->close();
  });
  return {};
}

WallTime linuxProber::lease(const Request& req) const {
  // With a timeout of 2 s and a late window of 3 s the lease ends 610 s from now, so a pinned
  // socket outlives any answer still awaited on it.
  return WallNow() + req.Timeout + base_->opts().LateWindow + kLeaseSlack;
}

Expected<void> linuxProber::Send(const Request& in) {
  auto req = Normalize(in);
  if (!req) return Fail(req.error());
  if (base_->c().isClosed()) return Fail(kErrClosed);
  if (req->Proto == kProtoUDP) {
    if (req->FlowID != 0) {
      if (rawp_) return rawp_->sendUDPParis(*req);
      return Fail(Unsupported("Paris UDP needs raw sockets: run the privileged service"));
    }
    return sendUDP(*req);
  }
  if (req->Proto == kProtoTCP) {
    // Bare SYNs are used only when capture works. Otherwise a probe without a flow falls through
    // to connect().
    if (rawp_ && !rawp_->captureErr()) return rawp_->sendTCP(*req);
    if (req->FlowID != 0) {
      return Fail(Unsupported(
          "Paris TCP needs raw sockets (the kernel picks connect()'s source port): run the "
          "privileged service"));
    }
    return sendTCPConnect(*req);
  }
  return sendICMP(*req);
}

// --- sockets ---------------------------------------------------------------

void linuxProber::sweepLocked(WallTime now) {
  // Only pinned keys are ever given a lease, so the unpinned sockets are never swept. Each leases
  // object keeps its own one-minute limit.
  for (const SockKey& k : icmpHeld_.sweep(now)) {
    auto it = icmp_.find(k);
    if (it == icmp_.end()) continue;
    r_->Remove(*it->second);
    icmp_.erase(it);
  }
  for (const SockKey& k : udpHeld_.sweep(now)) {
    auto it = udp_.find(k);
    if (it == udp_.end()) continue;
    for (const auto& s : it->second->all()) r_->Remove(*s);
    udp_.erase(it);
  }
}

Expected<std::shared_ptr<USock>> linuxProber::icmpSocket(bool v6, const IpAddr& src,
                                                         const std::string& iface,
                                                         WallTime until) {
  SockKey key{v6, src, iface};
  std::lock_guard lock(mu_);
  if (auto it = icmp_.find(key); it != icmp_.end()) {
    if (key.pinned()) icmpHeld_.extend(key, until);
    return it->second;
  }
  // A family whose unpinned socket failed in open() is refused for pinned keys too, without
  // another attempt.
  if (icmpErr_[v6]) return Fail(*icmpErr_[v6]);
  sweepLocked(WallNow());
  auto s = openICMP(v6, src, iface, false);
  if (!s) return s;
  icmp_.emplace(key, *s);
  if (key.pinned()) icmpHeld_.extend(key, until);
  return s;
}

Expected<std::shared_ptr<USock>> linuxProber::openICMP(bool v6, const IpAddr& src,
                                                       const std::string& iface, bool unpinned) {
  auto fd = SysSocket(Family(v6), raw_ ? SOCK_RAW : SOCK_DGRAM,
                      v6 ? IPPROTO_ICMPV6 : IPPROTO_ICMP);
  if (!fd) {
    if (!raw_ && fd.error().Is(SysErr(EACCES))) {
      // Wrapped rather than replaced, so that sendICMP can still recognise EACCES and report the
      // probe type as unavailable.
      return Fail(Error::Wrap("net.ipv4.ping_group_range does not admit this group", fd.error()));
    }
    return Fail(fd.error());
  }
  auto sock = std::make_shared<USock>(*fd, v6, "icmp");
  if (!iface.empty()) {
    if (auto r = BindDevice(*fd, v6, iface); !r) return Fail(r.error());
  }
  if (raw_) {
    if (src.valid()) {
      if (auto r = BindAddr(*fd, src); !r) return Fail(r.error());
    }
    // All raw sockets share one identifier, so a probe's key does not depend on which of them sent
    // it.
    sock->id = echoID_;
  } else {
    // A ping socket's local port is its echo identifier; binding makes the
    // kernel choose it now, so probes can be registered under it.
    auto port = BindLocal(*fd, v6, src);
    if (!port) return Fail(port.error());
    sock->port = *port;
    sock->id = *port;
  }
  if (raw_) {
    FilterICMP(*fd, v6);
    // IPv4 only. If the option is refused, hdrincl stays false and sends set TTL and DF through
    // socket options instead.
    if (!v6 && SetIntOpt(*fd, IPPROTO_IP, IP_HDRINCL, 1)) sock->hdrincl = true;
  } else {
    (void)EnableRecvErr(*fd, v6);
  }
  (void)EnableRecvHopLimit(*fd, v6);
  // A trial: the option is set to learn whether it is accepted, then cleared so that each send
  // decides. Only open() passes unpinned as true, so df6_ does not change once the prober is
  // shared.
  if (v6 && unpinned && SetIntOpt(*fd, IPPROTO_IPV6, IPV6_DONTFRAG, 1)) {
    df6_ = true;
    (void)SetIntOpt(*fd, IPPROTO_IPV6, IPV6_DONTFRAG, 0);
  }
  (void)EnableTimestamps(*fd);
  SetRcvBuf(*fd);
  // Answers carry the kernel's receive time (and a ping socket's error
  // queue records theirs), so bursts of them are read together.
  auto on_icmp = [this](USock& s, short ev) { readAnswers(s, ev, kDrainICMP); };
  // Registration comes last, because the handler may run at once and needs the identifier, filter
  // and options in place.
  if (auto r = r_->Add(sock, POLLIN, on_icmp, Reactor::Pace::kBatched); !r) {
    return Fail(r.error());
  }
  return sock;
}

Expected<std::shared_ptr<udpPool>> linuxProber::udpPoolFor(bool v6, const IpAddr& src,
                                                           const std::string& iface,
                                                           WallTime until) {
  SockKey key{v6, src, iface};
  std::lock_guard lock(mu_);
  if (key.pinned()) udpHeld_.extend(key, until);
  if (auto it = udp_.find(key); it != udp_.end()) return it->second;
  sweepLocked(WallNow());
  // The opener copies the source and interface because the pool may call it long after this
  // function has returned.
  auto pool = std::make_shared<udpPool>([this, v6, src, iface] { return openUDP(v6, src, iface); });
  udp_.emplace(key, pool);
  if (key.pinned()) udpHeld_.extend(key, until);
  return pool;
}

Expected<std::shared_ptr<USock>> linuxProber::openUDP(bool v6, const IpAddr& src,
                                                      const std::string& iface) {
  auto fd = SysSocket(Family(v6), SOCK_DGRAM, 0);
  if (!fd) return Fail(fd.error());
  auto sock = std::make_shared<USock>(*fd, v6, "udp");
  // Without this an IPv6 wildcard bind would also claim the port for IPv4.
  if (v6) (void)SetIntOpt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
  if (!iface.empty()) {
    if (auto r = BindDevice(*fd, v6, iface); !r) return Fail(r.error());
  }
  // Bound before any send because the source port is part of each UDP probe's match key.
  auto port = BindLocal(*fd, v6, src);
  if (!port) return Fail(port.error());
  sock->port = *port;
  (void)EnableTimestamps(*fd);
  (void)EnableRecvHopLimit(*fd, v6);
  SetRcvBuf(*fd);
  // Without raw sockets, the routers' answers come on the error queue.
  if (!raw_) (void)EnableRecvErr(*fd, v6);
  auto on_udp = [this](USock& s, short ev) { readAnswers(s, ev, kDrainUDP); };
  if (auto r = r_->Add(sock, POLLIN, on_udp, Reactor::Pace::kBatched); !r) {
    return Fail(r.error());
  }
  return sock;
}

// --- senders ---------------------------------------------------------------

Expected<void> linuxProber::sendICMP(const Request& req) {
  const bool v6 = req.Dst.is6();
  auto sock = icmpSocket(v6, req.Src, req.Iface, lease(req));
  if (!sock) {
    if (Refused(sock.error())) {
      return Fail(Unsupported("{} ICMP socket refused: {}", raw_ ? "raw" : "datagram",
                              sock.error().message()));
    }
    return Fail(sock.error());
  }
  if (v6 && req.DF && !df6_) {
    return Fail(Unsupported("DF is refused on ICMPv6 datagram sockets on this system"));
  }
  auto to = SockaddrOf(req.Dst, 0);
  if (!to) return Fail(to.error());
  auto payload = FillPayload(req.Payload, PayloadLength(req.Size, v6, req.FlowID));
  const uint16_t id = (*sock)->id;
  auto p = base_->c().newPending(req);
  p->checkDst = true;
  // Registering picks the sequence number, so the packet can only be built afterwards. Each family
  // has its own sequence allocator.
  auto seq = base_->c().addWithSeq(seq_[v6], p, [&](uint16_t n) { return echoKey(v6, id, n); });
  if (!seq) return Fail(seq.error());
  auto echo = buildEcho(v6, id, *seq, payload, req.FlowID);
  // Held for a batch once the socket's way of sending is settled: the first
  // send through a header-supplying socket may still have to fall back.
  if (heldSends::active() && (**sock).sentOnce.load(std::memory_order_relaxed)) {
    const int df = req.DF ? 1 : 0;
    if (v6 || !(**sock).hdrincl.load()) {
      heldSends::hold(*sock, echo, *to, req.TTL, df, base_->c(), std::move(p));
    } else {
      // TTL 0 and DF -1 are passed because the supplied header already carries both.
      heldSends::hold(*sock, EchoInIPv4(req, echo), *to, 0, -1, base_->c(), std::move(p));
    }
    drainLater(*sock, kDrainICMP);
    return {};
  }
  // The probe is already registered, so a failed send completes it with an error result and the
  // call itself succeeds.
  if (auto sent = sendEcho(**sock, echo, *to, req); !sent) {
    answerInfo info;
    info.Kind = kKindError;
    info.Err = sent.error();
    base_->c().complete(p, info);
  }
  return {};
}

Expected<void> linuxProber::sendEcho(USock& s, std::span<const uint8_t> echo, const SockAddr& to,
                                     const Request& req) {
  const int df = req.DF ? 1 : 0;
  if (s.v6() || !s.hdrincl.load()) return s.SendTo(echo, to, req.TTL, df);
  auto sent = s.SendTo(EchoInIPv4(req, echo), to, 0, -1);
  // Only EINVAL is taken as the kernel rejecting the supplied header; any other error goes back
  // unchanged.
  if (sent || !sent.error().Is(SysErr(EINVAL))) return sent;
  s.Use([&](USock::State& st) {
    if (st.closed || !SetIntOpt(st.fd, IPPROTO_IP, IP_HDRINCL, 0)) return;
    s.hdrincl = false;
    // Back to the values that header-supplying sends pass, since no real TTL or DF has been set on
    // this socket yet.
    st.ttl = 0;
    st.df = -1;
  });
  base_->logf(LogLevel::kWarn, "probe: IP_HDRINCL send refused ({}); using IP_TTL and IP_DONTFRAG",
              sent.error().message());
  return s.SendTo(echo, to, req.TTL, df);
}

Expected<void> linuxProber::sendUDP(const Request& req) {
  const bool v6 = req.Dst.is6();
  // Without raw sockets the routers' answers come on the UDP socket itself.
  if (raw_ && icmpErr_[v6]) {
    // Refused up front: the probe could be sent, but no socket would read the routers' answers and
    // it would look like a timeout.
    return Fail(Unsupported(
        "UDP answers are read on the ICMP socket of the family, which was refused ({})",
        icmpErr_[v6]->message()));
  }
  auto pool = udpPoolFor(v6, req.Src, req.Iface, lease(req));
  if (!pool) return Fail(pool.error());
  const uint16_t dport = static_cast<uint16_t>(req.Port);
  auto slot = (*pool)->acquire(req.Dst, dport, WallNow());
  if (!slot) return Fail(slot.error());
  udpSlot* sl = *slot;
  auto to = SockaddrOf(req.Dst, dport);
  if (!to) {
    (*pool)->release(sl, req.Dst, dport, WallNow());
    return Fail(to.error());
  }
  auto payload = FillPayload(req.Payload, PayloadLength(req.Size, v6, 0));
  auto p = base_->c().newPending(req);
  p->keys = {udpKey(req.Dst, sl->port, dport, 0)};
  // The closure shares ownership of the pool, so a sweep that drops it from udp_ cannot destroy it
  // before the slot is given back.
  p->release = [pool = *pool, sl, dst = req.Dst, dport] { pool->release(sl, dst, dport, WallNow()); };
  if (auto added = base_->c().add(p); !added) {
    (*pool)->release(sl, req.Dst, dport, WallNow());
    return Fail(added.error());
  }
  // No first-send condition as for echo probes, because UDP sends have no header fallback to
  // settle.
  if (heldSends::active()) {
    heldSends::hold(sl->sock, payload, *to, req.TTL, req.DF ? 1 : 0, base_->c(), std::move(p));
    drainLater(sl->sock, kDrainUDP);
    return {};
  }
  if (auto sent = sl->sock->SendTo(payload, *to, req.TTL, req.DF ? 1 : 0); !sent) {
    answerInfo info;
    info.Kind = kKindError;
    info.Err = sent.error();
    base_->c().complete(p, info);
  }
  return {};
}

Expected<void> linuxProber::sendTCPConnect(const Request& req) {
  const bool v6 = req.Dst.is6();
  // Without raw sockets the routers' answers come on the TCP socket itself.
  if (raw_ && icmpErr_[v6]) {
    return Fail(Unsupported(
        "TCP hop answers are read on the ICMP socket of the family, which was refused ({})",
        icmpErr_[v6]->message()));
  }
  auto to = SockaddrOf(req.Dst, static_cast<uint16_t>(req.Port));
  if (!to) return Fail(to.error());
  Expected<void> last;
  // Each attempt opens a new socket and so gets a newly chosen source port, which can clear a
  // clash with a probe still registered under the old one. Any other error ends the loop, and the
  // last outcome is returned.
  for (int attempt = 0; attempt < kAddAttempts; ++attempt) {
    last = connectProbe(req, *to);
    if (last || !last.error().Is(kErrKeyInUse)) break;
  }
  return last;
}

}  // namespace tarnd::probe

/*
 * Sends TCP SYN and Paris UDP probes through raw sockets and reads TCP answers from one capture
 * socket per interface. A TCP probe needs a source address, an interface with a running capture
 * and a source port; it is then registered as pending before its SYN leaves. Captured frames
 * arrive through onCapture and handleFrame, which complete pending probes and answer expected
 * SYN-ACKs with a reset. mu_ guards the closed flag, the captures, the interface cache and the
 * IPv6 socket sets, and close() empties the socket maps under it.
 */
#include "probe/raw/raw_prober.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "probe/errors.h"
#include "probe/match/answer.h"
#include "probe/match/match_key.h"
#include "probe/packet/build.h"
#include "probe/packet/wire.h"
#include "probe/payload.h"
#include "probe/raw/capture_filter.h"
#include "probe/result.h"
#include "probe/sock/socket_ops.h"
#include "probe/sock/sys_error.h"

namespace tarnd::probe {

namespace {

constexpr uint16_t kParisPortBase = 0x4000;
constexpr uint16_t kParisPortMask = 0x3FFF;
constexpr auto kSynGrace = std::chrono::seconds(5);     // a late SYN-ACK still gets a reset
constexpr auto kRaw6Lease = std::chrono::seconds(600);  // IPv6 sending sockets outlive probes
constexpr int kResetTTL = 64;
constexpr uint16_t kSynWindow = 65535;
constexpr size_t kIfCacheMax = 63;
constexpr const char* kLocalPortRange = "/proc/sys/net/ipv4/ip_local_port_range";

// Keeps the low 14 bits of the flow ID, so ports run from 16384 to 32767. Flow 5 gives 16389, and
// so does flow 16389: IDs that differ by 16384 share a port.
uint16_t ParisPort(uint16_t flow) { return kParisPortBase + (flow & kParisPortMask); }

uint16_t RandomID() {
  // Linux writes its own identification over a zero one.
  return static_cast<uint16_t>(randNonZero32() % 0xFFFF + 1);
}

// An unreadable file leaves the text empty, which parses to nullopt; the prober then runs without
// any excluded ports.
std::optional<portRange> KernelPorts() {
  std::ifstream in(kLocalPortRange);
  std::stringstream text;
  text << in.rdbuf();
  return parsePortRange(text.str());
}

bool Overlap(const portRange& a, const portRange& b) { return a.low <= b.high && b.low <= a.high; }

// A raw sending socket the kernel must not fill with copies of every
// incoming segment of its protocol.
Expected<std::shared_ptr<USock>> OpenRaw6(int proto, const IpAddr& src, const std::string& iface) {
  auto fd = SysSocket(AF_INET6, SOCK_RAW, proto);
  if (!fd) return Fail(fd.error());
  auto s = std::make_shared<USock>(*fd, true, "raw6-send");
  auto prog = dropAllFilter();
  // fprog only points at the instructions, so prog must stay alive until setsockopt returns. A
  // failure to attach is ignored because sending works without the filter.
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  (void)::setsockopt(*fd, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog);
  if (!iface.empty()) {
    // The device comes before the address because Linux refuses to bind a link-local IPv6 address
    // when no interface is known.
    if (auto r = BindDevice(*fd, true, iface); !r) return Fail(r.error());
  }
  if (auto r = BindAddr(*fd, src); !r) return Fail(r.error());
  return s;
}

answerInfo SendFailure(const Error& e) {
  answerInfo info;
  info.Kind = kKindError;
  info.Err = e;
  return info;
}

}  // namespace

Expected<std::unique_ptr<rawProber>> rawProber::open(proberBase& base, Reactor& r,
                                                     connectFunc connect) {
  auto fd = SysSocket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (!fd) return Fail(Error::Wrap("probe: IP_HDRINCL", fd.error()));
  auto send4 = std::make_shared<USock>(*fd, false, "raw-send");
  if (auto on = SetIntOpt(*fd, IPPROTO_IP, IP_HDRINCL, 1); !on) {
    return Fail(Error::Wrap("probe: IP_HDRINCL", on.error()));
  }
  send4->hdrincl = true;
  const auto kernel = KernelPorts();
  const portRange ours{kRawPortLow, kRawPortHigh};
  std::optional<portRange> clash;
  // The kernel's range is passed on only when it overlaps; one shared port is enough, as both ends
  // are included.
  if (kernel && Overlap(*kernel, ours)) clash = kernel;
  std::unique_ptr<rawProber> p(new rawProber(base, r, std::move(connect), send4, clash));
  // A missing capture ability is kept as an error and does not fail open(), since UDP probes do
  // not need it and TCP ones have a fallback.
  if (auto c = captureSocket::probe(); !c) p->captureErr_ = c.error();
  if (clash) {
    p->notes_.push_back(fmt::format(
        "The kernel's local port range {}-{} overlaps the raw probes' source ports {}-{}: raw TCP "
        "probes keep off the shared ports (a reset there could end a real connection), and Paris "
        "TCP flows whose port falls there are refused",
        clash->low, clash->high, kRawPortLow, kRawPortHigh));
  }
  return p;
}

rawProber::rawProber(proberBase& base, Reactor& r, connectFunc connect,
                     std::shared_ptr<USock> send4, std::optional<portRange> kernelPorts)
    : base_(base), r_(r), connect_(std::move(connect)), send4_(std::move(send4)),
      kernelPorts_(kernelPorts), ports_({kRawPortLow, kRawPortHigh}, kernelPorts) {}

rawProber::~rawProber() { close(); }

void rawProber::close() {
  std::unordered_map<SockKey, raw6, SockKeyHash> v6;
  std::unordered_map<std::string, std::shared_ptr<captureSocket>> caps;
  {
    std::lock_guard lock(mu_);
    // A second call, such as the destructor after an explicit close(), ends here.
    if (closed_) return;
    closed_ = true;
    // Taking the maps out under the lock lets the sockets be shut without holding mu_, which the
    // capture handler also takes. With closed_ set, no new entries can be added.
    v6.swap(v6_);
    caps.swap(captures_);
  }
  // The reactor closes a capture descriptor on its own thread, so no read
  // is ever under way on a closed one.
  for (auto& [name, c] : caps) r_.Remove(*c->sock());
  for (auto& [key, set] : v6) {
    set.tcp->Close();
    set.udp->Close();
  }
  send4_->Close();
}

// --- where probes leave ------------------------------------------------------

Expected<IpAddr> rawProber::source(const Request& req) {
  if (req.Src.valid()) return req.Src;
  return routes_.Source(req.Dst, req.Iface, BindDevice);
}

Expected<std::string> rawProber::ifaceOf(const IpAddr& addr) {
  const IpAddr want = addr.Unmap().WithoutZone();
  const std::string key = want.ToString();
  {
    std::lock_guard lock(mu_);
    if (auto it = ifs_.find(key); it != ifs_.end()) return it->second;
  }
  ifaddrs* list = nullptr;
  // The lookup runs without the lock, so two threads may both do it for one address; the later one
  // overwrites the entry.
  if (::getifaddrs(&list) != 0) return Fail(LastSysErr());
  std::string found;
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    // An interface may be listed without an address.
    if (i->ifa_addr == nullptr) continue;
    const socklen_t len = i->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                             : sizeof(sockaddr_in);
    if (AddrOf(i->ifa_addr, len).first == want) found = i->ifa_name;
  }
  ::freeifaddrs(list);
  if (found.empty()) return Fail("probe: no interface owns " + key);
  std::lock_guard lock(mu_);
  // A full cache is emptied as a whole, so it holds at most 63 entries. Failed lookups return
  // earlier and are not stored.
  if (ifs_.size() >= kIfCacheMax) ifs_.clear();
  ifs_[key] = found;
  return found;
}

Expected<std::shared_ptr<captureSocket>> rawProber::captureFor(const std::string& iface) {
  // The lock is held through opening and registering, so two senders cannot both open a capture on
  // one interface. An error event that arrives early waits for mu_ in onCapture until the entry is
  // in the map.
  std::lock_guard lock(mu_);
  if (closed_) return Fail(kErrClosed);
  if (auto it = captures_.find(iface); it != captures_.end()) return it->second;
  auto c = captureSocket::open(iface);
  if (!c) return Fail(c.error());
  std::shared_ptr<captureSocket> cap = std::move(*c);
  // The callback shares ownership of the capture but holds a bare pointer to the prober, which
  // must therefore outlive the registration.
  auto added = r_.Add(cap->sock(), POLLIN,
                      [this, cap](USock&, short revents) { onCapture(cap, revents); });
  if (!added) return Fail(added.error());
  captures_.emplace(iface, cap);
  return cap;
}

Expected<rawProber::raw6> rawProber::v6set(const IpAddr& src, const std::string& iface,
                                          WallTime until) {
  SockKey key{true, src, iface};
  std::lock_guard lock(mu_);
  if (closed_) return Fail(kErrClosed);
  if (auto it = v6_.find(key); it != v6_.end()) {
    // Each use pushes the lease out, so sockets in regular use are not swept.
    v6held_.extend(key, until);
    return it->second;
  }
  // Expired sets are swept only when a new one is needed; a hit in the map returns before this.
  const auto gone = v6held_.sweep(WallNow());
  for (const SockKey& k : gone) {
    auto it = v6_.find(k);
    if (it == v6_.end()) continue;
    it->second.tcp->Close();
    it->second.udp->Close();
    v6_.erase(it);
  }
  // Once old sets are gone, the cached address owners are dropped too and looked up afresh.
  if (!gone.empty()) ifs_.clear();
  auto tcp = OpenRaw6(IPPROTO_TCP, src, iface);
  if (!tcp) return Fail(tcp.error());
  auto udp = OpenRaw6(IPPROTO_UDP, src, iface);
  if (!udp) return Fail(udp.error());
  raw6 set{*tcp, *udp};
  // The pair is stored only after both sockets opened, so an entry in the map has both.
  v6_.emplace(key, set);
  v6held_.extend(key, until);
  return set;
}

Expected<void> rawProber::sendIP(const IpAddr& src, const IpAddr& dst, const std::string& iface,
                                 uint8_t proto, int ttl, bool df, uint16_t id,
                                 std::span<const uint8_t> segment, WallTime lease) {
  auto to = SockaddrOf(dst, 0);
  if (!to) return Fail(to.error());
  if (!dst.Unmap().is6()) {
    // Network byte order throughout: Linux reads the fragment field (and
    // so DF) of a caller-built header as it stands on the wire.
    auto packet = buildIPv4(src, dst, proto, static_cast<uint8_t>(ttl), df, id, segment, false);
    return send4_->SendTo(packet, *to, 0, -1);
  }
  auto set = v6set(src, iface, lease);
  if (!set) return Fail(set.error());
  auto& s = proto == wire::kProtoTCP ? set->tcp : set->udp;
  return s->SendTo(segment, *to, ttl, proto == wire::kProtoTCP ? -1 : (df ? 1 : 0));
}

Expected<void> rawProber::fallback(const Request& req, const Error& why) {
  // A Paris probe sent by connect() would leave from a port the kernel
  // picks: the flow would not hold.
  if (req.FlowID != 0) return Fail(Unsupported("Paris TCP needs packet capture: {}", why.message()));
  return connect_(req);
}

// --- senders -----------------------------------------------------------------

Expected<void> rawProber::sendTCP(const Request& req) {
  auto src = source(req);
  if (!src) return fallback(req, src.error());
  std::string iface = req.Iface;
  if (iface.empty()) {
    auto owner = ifaceOf(*src);
    if (!owner) return fallback(req, owner.error());
    iface = *owner;
  }
  if (auto cap = captureFor(iface); !cap) {
    // A closed prober reports that as it is; falling back would start a new connection after
    // close().
    if (cap.error().Is(kErrClosed)) return Fail(kErrClosed);
    base_.logf(LogLevel::kWarn, "{}; TCP probe uses connect()", cap.error().message());
    return fallback(req, cap.error());
  }
  const auto dport = static_cast<uint16_t>(req.Port);
  uint16_t sport;
  if (req.FlowID != 0) {
    sport = ParisPort(req.FlowID);
    // A Paris port is fixed by its flow, so on a clash there is no other port to move to and the
    // probe is refused.
    if (kernelPorts_ && kernelPorts_->contains(sport)) {
      return Fail(Unsupported(
          "Paris TCP source port {} lies in the kernel's local port range {}-{}, where a reset "
          "could end a real connection",
          sport, kernelPorts_->low, kernelPorts_->high));
    }
  } else {
    auto got = ports_.get(WallNow());
    if (!got) return Fail("probe: every TCP source port is busy");
    sport = *got;
  }
  // The initial sequence number is part of the match key: a SYN-ACK acknowledges it plus one,
  // which ties the answer to this probe.
  const uint32_t isn = randNonZero32();
  auto p = base_.c().newPending(req);
  p->keys = {tcpKey(req.Dst, sport, dport, isn)};
  // A Paris port was not taken from the pool. Giving it back there could end the hold of another
  // probe that uses the same number.
  if (req.FlowID == 0) p->release = [this, sport] { ports_.put(sport, WallNow()); };
  if (auto added = base_.c().add(p); !added) {
    if (req.FlowID == 0) ports_.put(sport, WallNow());
    return Fail(added.error());
  }
  // This entry outlasts the pending probe by the grace time, so a SYN-ACK that comes too late to
  // match is still recognised.
  syns_.add(req.Dst, sport, dport, p->final + kSynGrace, WallNow());
  auto syn = buildTCP(*src, req.Dst, sport, dport, isn, 0, kTCPFlagSYN, kSynWindow);
  auto sent = sendIP(*src, req.Dst, req.Iface, wire::kProtoTCP, req.TTL, req.DF, RandomID(), syn,
                     p->final + kRaw6Lease);
  // From here on the probe is pending, so a send failure is delivered as its answer and the call
  // itself succeeds. Errors before registration are returned to the caller instead.
  if (!sent) base_.c().complete(p, SendFailure(sent.error()));
  return {};
}

Expected<void> rawProber::sendUDPParis(const Request& req) {
  const bool v6 = req.Dst.Unmap().is6();
  const auto dport = static_cast<uint16_t>(req.Port);
  const uint16_t sport = ParisPort(req.FlowID);
  auto p = base_.c().newPending(req);
  // The ports depend only on the flow ID and the target port, so they stay the same from probe to
  // probe. The value returned here goes into both the UDP datagram and the IPv4 identification.
  auto v = base_.c().addParis(parisSeq_, p, req.Dst, sport, dport);
  if (!v) return Fail(v.error());
  auto src = source(req);
  if (!src) {
    base_.c().complete(p, SendFailure(src.error()));
    return {};
  }
  auto payload = FillPayload(req.Payload, PayloadLength(req.Size, v6, req.FlowID));
  auto datagram = buildUDP(*src, req.Dst, sport, dport, *v, payload);
  auto sent = sendIP(*src, req.Dst, req.Iface, wire::kProtoUDP, req.TTL, req.DF, *v, datagram,
                     p->final + kRaw6Lease);
  if (!sent) base_.c().complete(p, SendFailure(sent.error()));
  return {};
}

// --- capture -----------------------------------------------------------------

void rawProber::onCapture(const std::shared_ptr<captureSocket>& c, short revents) {
  // One time is taken for the whole batch; each record also carries its own stamp.
  const WallTime at = WallNow();
  // Draining comes before the error check, so frames already in the ring are still handled when
  // the capture ends.
  c->drain([&](const captureRecord& r) { handleFrame(r, at); });
  if ((revents & (POLLERR | POLLHUP)) == 0) return;
  int err = 0;
  socklen_t len = sizeof err;
  (void)::getsockopt(c->sock()->fd(), SOL_SOCKET, SO_ERROR, &err, &len);
  base_.logf(LogLevel::kWarn, "probe: capture on {} ended: {}", c->iface(),
             SysErr(err != 0 ? err : EIO).message());
  {
    std::lock_guard lock(mu_);
    // The comparison keeps a newer capture on the same interface from being erased. Once the entry
    // is gone, the next TCP probe opens a fresh one.
    if (auto it = captures_.find(c->iface()); it != captures_.end() && it->second == c) {
      captures_.erase(it);
    }
  }
  r_.Remove(*c->sock());
}

void rawProber::handleFrame(const captureRecord& r, WallTime at) {
  auto ip = linkPayload(r.LinkType, r.Frame);
  if (!ip) return;
  auto seg = tcpFromIP(*ip);
  if (!seg || seg->DstPort < kRawPortLow || seg->DstPort > kRawPortHigh) return;
  auto arrival = tcpAnswer(at, r.Stamp, seg->Src, seg->Dst, seg->SrcPort, seg->DstPort, seg->Seq,
                           seg->Ack, seg->Flags, seg->TTL);
  if (!arrival) return;
  const bool matched = base_.c().answer({&arrival->key, 1}, arrival->info);
  // A repeated or late SYN-ACK no longer matches a pending probe, so the table decides. Its ports
  // are given in swapped order because the table stores flows as the SYN was sent: our port first,
  // then the remote one.
  if (arrival->synack &&
      (matched || syns_.ours(WallNow(), seg->Src, seg->DstPort, seg->SrcPort))) {
    reset(*seg);
  }
}

void rawProber::reset(const tcpSegment& synack) {
  // From the address and port the SYN-ACK went to, back to its sender.
  auto rst = buildTCP(synack.Dst, synack.Src, synack.DstPort, synack.SrcPort, synack.Ack, 0,
                      kTCPFlagRST, 0);
  (void)sendIP(synack.Dst, synack.Src, "", wire::kProtoTCP, kResetTTL, false, RandomID(), rst,
               WallNow() + kRaw6Lease);
}

}  // namespace tarnd::probe

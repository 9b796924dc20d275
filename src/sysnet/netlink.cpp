/*
 * Reads the kernel's routes over a netlink socket and turns them into Route values with the texts
 * iproute2 would print. NetlinkRoutes dumps the links first and then the routes, because a route
 * carries only an interface index that needs a name. RouteSocket sends each request and receives
 * the datagrams, WalkNetlinkDump splits them into messages, and DecodeLink and DecodeRoute read
 * the payloads. Any failure gives up the whole list, and LinuxCurrentNetwork then turns to ip. On
 * other systems the functions only report failure or nothing.
 */
#include "sysnet/netlink.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#if defined(__linux__)
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace tarnd::sysnet {

#if defined(__linux__)
namespace {

// A copy of the struct at `at` of `bytes`, which must hold it whole.
template <typename T>
std::optional<T> Read(std::span<const uint8_t> bytes, size_t at = 0) {
  // Checking at first keeps the unsigned subtraction from wrapping. Copying the bytes avoids
  // reading a struct at an unaligned address.
  if (at > bytes.size() || bytes.size() - at < sizeof(T)) return std::nullopt;
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof(T));
  return v;
}

// Calls `each` with the type and value of every attribute in `attrs`;
// stops at the first one that does not fit.
template <typename F>
void EachAttr(std::span<const uint8_t> attrs, F&& each) {
  size_t at = 0;
  while (auto a = Read<rtattr>(attrs, at)) {
    // A length below the header size would make the value's size wrap, and a length of 0 would
    // keep the loop in place forever.
    if (a->rta_len < sizeof(rtattr) || a->rta_len > attrs.size() - at) return;
    each(a->rta_type, attrs.subspan(at + RTA_LENGTH(0), a->rta_len - RTA_LENGTH(0)));
    at += RTA_ALIGN(a->rta_len);
  }
}

// The length must fit the family exactly. An empty result makes DecodeRoute drop the route if it
// was the destination, but only leaves the gateway blank.
std::string AddrText(int family, std::span<const uint8_t> v) {
  const size_t want = family == AF_INET ? 4 : 16;
  if (v.size() != want) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, v.data(), buf, sizeof buf)) return {};
  return buf;
}

uint32_t U32(std::span<const uint8_t> v) {
  auto x = Read<uint32_t>(v);
  return x ? *x : 0;
}

// The table's name as iproute2 prints it; empty for the main table.
std::string TableName(uint32_t id) {
  switch (id) {
    case RT_TABLE_MAIN:
      return {};
    case RT_TABLE_LOCAL:
      return "local";
    case RT_TABLE_DEFAULT:
      return "default";
    case RT_TABLE_UNSPEC:
      return "unspec";
    default:
      return std::to_string(id);
  }
}

// A netlink route socket of the calling thread's namespace that gives up
// reading after a few seconds.
class RouteSocket {
 public:
  RouteSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (fd_ < 0) return;
    // The limit of three seconds applies to each read, not to the whole dump. A read that times
    // out fails with an errno, which ends Dump.
    timeval limit{3, 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RouteSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RouteSocket(const RouteSocket&) = delete;
  RouteSocket& operator=(const RouteSocket&) = delete;

  Expected<void> Open() const {
    // errno still holds the reason from socket(), provided Open is called directly after
    // construction.
    if (fd_ < 0) return Fail(fmt::format("netlink socket: {}", std::strerror(errno)));
    return {};
  }

  // Asks for the dump `type` of every family and hands each answer's
  // messages to `each` until the dump ends.
  Expected<void> Dump(uint16_t type, size_t header, const NetlinkMessageFunc& each) {
    // Each dump gets its own number, 1 for the links and 2 for the routes in NetlinkRoutes, so
    // leftovers of one cannot be taken for answers to the other.
    const uint32_t seq = ++seq_;
    struct {
      nlmsghdr h;
      // The body has room for the larger of the two headers and stays zero, which means AF_UNSPEC
      // and so asks for every family. Only the part given by header is sent.
      uint8_t body[sizeof(ifinfomsg) > sizeof(rtmsg) ? sizeof(ifinfomsg) : sizeof(rtmsg)];
    } req{};
    req.h.nlmsg_len = NLMSG_LENGTH(header);
    req.h.nlmsg_type = type;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = seq;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
      return Fail(fmt::format("netlink request: {}", std::strerror(errno)));
    }
    std::vector<uint8_t> buf(32 * 1024);
    // A dump of even a large table ends well within this many datagrams.
    for (int i = 0; i < 100000; ++i) {
      sockaddr_nl from{};
      socklen_t fromLen = sizeof from;
      // With MSG_TRUNC the call returns the datagram's full length even when the buffer is
      // smaller, which is what lets the size check below detect a cut answer.
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(fmt::format("netlink answer: {}", std::strerror(errno)));
      if (static_cast<size_t>(n) > buf.size()) return Fail("netlink answer: truncated");
      if (from.nl_pid != 0) continue;  // not from the kernel
      auto end = WalkNetlinkDump(std::span(buf.data(), static_cast<size_t>(n)), seq, each);
      if (!end) return Fail(end.error());
      if (*end) return {};
    }
    return Fail("netlink answer: the dump does not end");
  }

 private:
  int fd_;
  uint32_t seq_ = 0;
};

}  // namespace

Expected<bool> WalkNetlinkDump(std::span<const uint8_t> datagram, uint32_t seq,
                               const NetlinkMessageFunc& each) {
  size_t at = 0;
  while (at < datagram.size()) {
    auto h = Read<nlmsghdr>(datagram, at);
    // The minimum length keeps the payload size from wrapping and guarantees progress; the maximum
    // keeps the payload inside the datagram.
    if (!h || h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > datagram.size() - at) {
      return Fail("netlink answer: a message overruns its datagram");
    }
    const auto payload = datagram.subspan(at + NLMSG_HDRLEN, h->nlmsg_len - NLMSG_HDRLEN);
    // Moving on before the checks lets continue skip a message. Padding may carry the position
    // past the end, which simply ends the loop.
    at += NLMSG_ALIGN(h->nlmsg_len);
    if (h->nlmsg_seq != seq) continue;  // a late answer to an earlier request
    if (h->nlmsg_type == NLMSG_DONE) return true;
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto e = Read<nlmsgerr>(payload);
      if (!e) return Fail("netlink answer: a short error message");
      if (e->error == 0) return true;  // an acknowledgement
      // The kernel sends a negative errno; anything else is only a number.
      if (e->error < 0 && e->error > -4096) {
        // The lower bound in the condition also keeps INT32_MIN from being negated, which would
        // overflow. An error of -1 prints as "Operation not permitted".
        return Fail(fmt::format("netlink answer: {}", std::strerror(-e->error)));
      }
      return Fail(fmt::format("netlink answer: error {}", e->error));
    }
    if (h->nlmsg_flags & NLM_F_DUMP_INTR) {
      // Entries read while the table changes may be missing or repeated, so no partial list is
      // passed off as complete.
      return Fail("netlink answer: the table changed during the dump");
    }
    each(h->nlmsg_type, payload);
  }
  return false;
}

std::optional<std::pair<uint32_t, std::string>> DecodeLink(std::span<const uint8_t> payload) {
  auto info = Read<ifinfomsg>(payload);
  if (!info) return std::nullopt;
  std::optional<std::string> name;
  EachAttr(payload.subspan(NLMSG_ALIGN(sizeof(ifinfomsg))),
           [&](uint16_t type, std::span<const uint8_t> v) {
             if (type != IFLA_IFNAME) return;
             std::string s(reinterpret_cast<const char*>(v.data()), v.size());
             s.resize(std::strlen(s.c_str()));  // up to the terminating zero
             name = std::move(s);
           });
  if (!name || name->empty()) return std::nullopt;
  return std::pair(static_cast<uint32_t>(info->ifi_index), std::move(*name));
}

std::optional<Route> DecodeRoute(std::span<const uint8_t> payload, const LinkNames& names) {
  auto rt = Read<rtmsg>(payload);
  if (!rt) return std::nullopt;
  if (rt->rtm_family != AF_INET && rt->rtm_family != AF_INET6) return std::nullopt;
  // Local, broadcast and multicast entries lead to no other network, and cloned ones are cached
  // copies of a route.
  if (rt->rtm_type != RTN_UNICAST || (rt->rtm_flags & RTM_F_CLONED)) return std::nullopt;
  const int family = rt->rtm_family;
  const unsigned full = family == AF_INET ? 32 : 128;
  if (rt->rtm_dst_len > full) return std::nullopt;
  // This 8-bit field is only the starting value: an RTA_TABLE attribute replaces it, so the check
  // for the local table has to wait until the attributes are read.
  uint32_t table = rt->rtm_table;
  std::string dst, gateway;
  std::optional<uint32_t> oif;
  long long metric = 0;
  EachAttr(payload.subspan(NLMSG_ALIGN(sizeof(rtmsg))),
           [&](uint16_t type, std::span<const uint8_t> v) {
             switch (type) {
               case RTA_DST:
                 dst = AddrText(family, v);
                 break;
               case RTA_GATEWAY:
                 gateway = AddrText(family, v);
                 break;
               case RTA_OIF:
                 oif = U32(v);
                 break;
               case RTA_PRIORITY:
                 metric = U32(v);
                 break;
               case RTA_TABLE:
                 table = U32(v);
                 break;
               default:
                 break;
             }
           });
  if (table == RT_TABLE_LOCAL) return std::nullopt;
  Route r;
  if (rt->rtm_dst_len == 0) {
    r.dst = "default";
  } else {
    if (dst.empty()) return std::nullopt;  // a prefix without its address
    r.dst = rt->rtm_dst_len == full ? dst : fmt::format("{}/{}", dst, rt->rtm_dst_len);
  }
  r.gateway = std::move(gateway);
  // A multipath route has no single outgoing interface, so its device name stays empty.
  if (oif) {
    auto it = names.find(*oif);
    r.dev = it != names.end() ? it->second : fmt::format("if{}", *oif);
  }
  r.table = TableName(table);
  r.metric = metric;
  return r;
}

Expected<std::vector<Route>> NetlinkRoutes() {
  RouteSocket sock;
  if (auto ok = sock.Open(); !ok) return Fail(ok.error());
  LinkNames names;
  auto links = sock.Dump(RTM_GETLINK, sizeof(ifinfomsg),
                         [&](uint16_t type, std::span<const uint8_t> payload) {
                           // Messages of other types are skipped, and a link without a usable name
                           // is left out; its routes then get a name such as "if9".
                           if (type != RTM_NEWLINK) return;
                           if (auto l = DecodeLink(payload)) names.insert(std::move(*l));
                         });
  if (!links) return Fail(links.error());
  std::vector<Route> routes;
  auto dumped =
      sock.Dump(RTM_GETROUTE, sizeof(rtmsg), [&](uint16_t type, std::span<const uint8_t> payload) {
        if (type != RTM_NEWROUTE) return;
        if (auto r = DecodeRoute(payload, names)) {
          routes.push_back(std::move(*r));
        }
      });
  if (!dumped) return Fail(dumped.error());
  return routes;
}

#else  // not Linux

Expected<bool> WalkNetlinkDump(std::span<const uint8_t>, uint32_t, const NetlinkMessageFunc&) {
  return Fail("netlink: not on this system");
}
std::optional<std::pair<uint32_t, std::string>> DecodeLink(std::span<const uint8_t>) {
  return std::nullopt;
}
std::optional<Route> DecodeRoute(std::span<const uint8_t>, const LinkNames&) {
  return std::nullopt;
}
Expected<std::vector<Route>> NetlinkRoutes() { return Fail("netlink: not on this system"); }

#endif

}  // namespace tarnd::sysnet

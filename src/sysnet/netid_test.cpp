/*
 * Checks network detection, the netlink decoding and the network watch. FakeHost replays fixed
 * tool output, so the macOS and Linux paths can be tested without the tools themselves.
 * OwnNamespace builds real interfaces and routes in a network namespace, where Detect compares the
 * answer obtained through ip with the one obtained over netlink. Datagram and RouteMessage
 * assemble raw messages for the decoding and dump-walking cases. The namespace tests need root and
 * skip themselves without it.
 */
#include "sysnet/netid.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>

#include "sysnet/netlink.h"

#include "sysnet/text.h"
#include "sysnet/watch.h"

namespace tarnd::sysnet {

// GoogleTest finds this by argument-dependent lookup when a Route comparison fails. It has to stay
// in Route's own namespace; inside the unnamed namespace below, the lookup would miss it.
void PrintTo(const Route& r, std::ostream* os) {
  *os << "{" << r.dst << " via " << r.gateway << " dev " << r.dev << " table " << r.table
      << " metric " << r.metric << "}";
}

namespace {

// A host whose tools print fixed texts; unknown commands fail.
Host FakeHost(std::string os, std::map<std::string, std::string> outputs,
              std::map<std::string, std::string> files = {}) {
  // The routes member stays empty, which sends LinuxCurrentNetwork down its ip path, so the
  // outputs map decides what it sees.
  Host h;
  h.os = std::move(os);
  h.run = [outputs](const Context&, const std::string& program,
                    const std::vector<std::string>& args) {
    // The key is the program and its arguments joined by single spaces, for example "ip -j route
    // show table all". A fixture must spell the command exactly as the detection runs it, or the
    // command counts as failed.
    std::string key = program;
    for (const auto& a : args) key += " " + a;
    RunOutput r;
    if (auto it = outputs.find(key); it != outputs.end()) {
      r.out = it->second;
    } else {
      r.err = Error("exit status 1");
    }
    return r;
  };
  h.read_file = [files](const std::string& path) -> std::optional<std::string> {
    if (auto it = files.find(path); it != files.end()) return it->second;
    return std::nullopt;
  };
  return h;
}

// The tunnel's default route comes first and the physical one second, so taking the first default
// row would give utun3 instead of en0.
const char kNetstatVPN[] = R"(Routing tables

Internet:
Destination        Gateway            Flags               Netif Expire
default            link#22            UCSg                utun3
default            192.168.1.1        UGScIg                en0
10.8.0.1           link#22            UHWIig              utun3
127                127.0.0.1          UCS                   lo0
)";

// The port names cover different wordings: en5 has "Ethernet" in its name, en7 only "LAN", and
// both must count as ethernet, while the Bluetooth port en8 must not. The entries for en7 and en8
// also lack an address line.
const char kPorts[] = R"(
Hardware Port: Wi-Fi
Device: en0
Ethernet Address: aa:bb:cc:dd:ee:ff

Hardware Port: Thunderbolt Ethernet Slot 1
Device: en5
Ethernet Address: aa:bb:cc:dd:ee:00

Hardware Port: USB 10/100/1000 LAN
Device: en7

Hardware Port: Bluetooth PAN
Device: en8
)";

// The link is Wi-Fi but its name is withheld, so the SSID has to come from another tool. The
// nested blocks hold further "key : value" lines that must not disturb the result.
const char kSummaryRedacted[] = R"(<dictionary> {
  Hashed-BSSID : 12:34
  InterfaceType : WiFi
  LinkStatusActive : TRUE
  SSID : <redacted>
  NetworkID : ABC
  IPv4 : <array> {
    0 : <dictionary> {
      Addresses : <array> {
        0 : 192.168.1.20
      }
    }
  }
}
)";

// The route tool names only the tunnel utun3 with gateway 10.8.0.1. The expected interface and
// gateway are those of the en0 default row in kNetstatVPN, and the tunnel shows up only as the vpn
// flag. The blank after "Home Net" in the tool's output must not reach the SSID.
TEST(MacNetwork, TunnelDefaultWithBoundEthernetRoute) {
  Host h = FakeHost("darwin", {
      {"/sbin/route -n get default", "   route to: default\n  gateway: 10.8.0.1\n  interface: utun3\n"},
      {"/usr/sbin/netstat -rn -f inet", kNetstatVPN},
      {"/usr/sbin/networksetup -listallhardwareports", kPorts},
      {"/usr/sbin/ipconfig getsummary en0", kSummaryRedacted},
      {"/usr/sbin/networksetup -getairportnetwork en0", "Current Wi-Fi Network: Home Net \n"},
  });
  auto n = CurrentNetwork(Context::Background(), h);
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(n->VPN);
  EXPECT_EQ(n->Interface, "en0");
  EXPECT_EQ(n->Gateway, "192.168.1.1");
  EXPECT_EQ(n->Kind, "wifi");
  EXPECT_EQ(n->SSID, "Home Net");  // redacted summary falls back to networksetup
  EXPECT_EQ(NetworkJSON(*n),
            R"({"ssid":"Home Net","interface":"en0","gateway":"192.168.1.1","kind":"wifi","vpn":true})");
}

// The gateway "link#6" names a link and is not an IP address, so the field must stay empty. No
// netstat output is supplied, so that command fails here and the route tool's answer has to be
// enough.
TEST(MacNetwork, PortKindsAndLinkGateway) {
  struct Case {
    std::string iface, kind;
  } cases[] = {{"en5", "ethernet"}, {"en7", "ethernet"}, {"en8", "other"}};
  for (const auto& c : cases) {
    Host h = FakeHost("darwin", {
        {"/sbin/route -n get default", "gateway: link#6\ninterface: " + c.iface + "\n"},
        {"/usr/sbin/networksetup -listallhardwareports", kPorts},
    });
    auto n = CurrentNetwork(Context::Background(), h);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->Interface, c.iface);
    EXPECT_EQ(n->Gateway, "");
    EXPECT_EQ(n->Kind, c.kind) << c.iface;
    EXPECT_FALSE(n->VPN);
  }
}

// The ports command reports its failure only in its text; RunOutput carries no error. The
// detection therefore has to recognise the text itself and fall back to the InterfaceType line.
TEST(MacNetwork, NetworksetupErrorTextIsAFailure) {
  Host h = FakeHost("darwin", {
      {"/sbin/route -n get default", "gateway: 192.168.1.1\ninterface: en0\n"},
      {"/usr/sbin/networksetup -listallhardwareports", "** Error: something\n"},
      {"/usr/sbin/ipconfig getsummary en0", "<dictionary> {\n InterfaceType : Ethernet\n}\n"},
  });
  auto n = CurrentNetwork(Context::Background(), h);
  EXPECT_EQ(n->Kind, "ethernet");  // from ipconfig, since the ports list failed
}

// An unknown system is an error, but a known one whose commands all fail is not. That second case
// yields a network with just kind and vpn in its JSON, because empty fields are left out.
TEST(Network, UnsupportedSystemAndToolsMissing) {
  auto bad = CurrentNetwork(Context::Background(), FakeHost("plan9", {}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "network identity on plan9: sysnet: not supported on this system");
  auto none = CurrentNetwork(Context::Background(), FakeHost("darwin", {}));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(NetworkJSON(*none), R"({"kind":"other","vpn":false})");
}

TEST(LinuxNetwork, DefaultRouteKindsAndTunnels) {
  const std::string eth =
      R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","flags":[]},)"
      R"({"dst":"192.0.2.0/24","dev":"eth0","scope":"link","flags":[]},)"
      R"({"type":"local","dst":"127.0.0.1","dev":"lo","table":"local","flags":[]}])";
  // The wg0 route is in table 51820, so it sets the vpn flag but is no candidate from the main
  // table. The wlan0 route has no table, which counts as main, and wins despite its metric of 600.
  const std::string wg =
      R"([{"dst":"default","dev":"wg0","table":"51820","flags":[]},)"
      R"({"dst":"default","gateway":"192.0.2.1","dev":"wlan0","metric":600,"flags":[]}])";
  // The only default route is a tunnel, so PickDefault sets the vpn flag and still finds no
  // interface. The following "-6" query is not in the fixture and fails, and the flag set earlier
  // must survive that.
  const std::string tun_only = R"([{"dst":"default","dev":"tun0","flags":[]}])";
  struct Case {
    std::string routes;
    std::map<std::string, std::string> files;
    std::string want;
  } cases[] = {
      {eth, {{"/sys/class/net/eth0/type", "1\n"}, {"/sys/class/net/eth0/device/uevent", "x"}},
       R"({"interface":"eth0","gateway":"192.0.2.1","kind":"ethernet","vpn":false})"},
      {eth, {{"/sys/class/net/eth0/type", "1\n"}},  // a veth: no device behind it
       R"({"interface":"eth0","gateway":"192.0.2.1","kind":"other","vpn":false})"},
      {wg, {{"/sys/class/net/wlan0/uevent", "DEVTYPE=wlan\nINTERFACE=wlan0\n"}},
       R"({"ssid":"Cafe","interface":"wlan0","gateway":"192.0.2.1","kind":"wifi","vpn":true})"},
      {tun_only, {}, R"({"kind":"other","vpn":true})"},
      {"not json", {}, R"({"kind":"other","vpn":false})"},
  };
  for (const auto& c : cases) {
    // Every case gets the iw text, but it is read only when the interface kind is wifi. The wired
    // cases thus also show that no SSID leaks in.
    Host h = FakeHost("linux",
                      {{"ip -j route show table all", c.routes},
                       {"iw dev wlan0 link", "Connected to 00:11:22:33:44:55 (on wlan0)\n\tSSID: Cafe\n"}},
                      c.files);
    auto n = CurrentNetwork(Context::Background(), h);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(NetworkJSON(*n), c.want) << c.routes;
  }
}

// A network namespace of our own, deleted when the test ends (also when an
// assertion fails). Only configuration happens in it, no traffic.
class OwnNamespace {
 public:
  explicit OwnNamespace(std::string name) : name_(std::move(name)) {
    ok_ = !Sh("ip netns add " + name_).err.has_value();
  }
  // Deleting the namespace also removes the interfaces and routes made in it, so the tests need no
  // cleanup of their own.
  ~OwnNamespace() { Sh("ip netns del " + name_); }
  bool ok() const { return ok_; }
  // The command goes through a shell, which splits it into words. Names and arguments placed in it
  // are not quoted.
  RunOutput Sh(const std::string& cmd) const {
    return ExecRunner{}.Run(Context::Background(), "sh", {"-c", cmd});
  }
  RunOutput In(const std::string& cmd) const { return Sh("ip netns exec " + name_ + " " + cmd); }
  // The namespace's routes over netlink, read on a thread that entered it.
  Expected<std::vector<Route>> NetlinkRoutesIn() const {
    Expected<std::vector<Route>> out = Fail("not run");
    // setns with CLONE_NEWNET moves only the calling thread. A short-lived thread enters the
    // namespace, so the test's own thread stays where it was.
    std::thread t([&] {
      const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        out = Fail("cannot enter the namespace");
      } else {
        // The call must follow setns, because a socket belongs to the network namespace its thread
        // is in when the socket is created.
        out = NetlinkRoutes();
      }
      if (fd >= 0) ::close(fd);
    });
    // The thread writes to out by reference, so it has to finish before out is returned.
    t.join();
    return out;
  }
  // A host whose tools and /sys are those of the namespace; with
  // `netlink`, its routes come over netlink and "ip" is not there.
  Host NsHost(bool netlink = false) const {
    if (netlink) {
      Host h = NsHost();
      // Failing ip closes the fallback in LinuxCurrentNetwork. If netlink broke, the interface
      // would be missing from the result and Detect would notice, where a working ip would have
      // hidden it. Other programs succeed with empty output.
      h.run = [](const Context&, const std::string& program, const std::vector<std::string>&) {
        RunOutput r;
        if (program == "ip") r.err = Error("ip is not for this host");
        return r;
      };
      // The lambda keeps this pointer, as do those below, so a Host from here must not outlive its
      // OwnNamespace.
      h.routes = [this] { return NetlinkRoutesIn(); };
      return h;
    }
    Host h;
    h.os = "linux";
    h.run = [this](const Context& ctx, const std::string& program,
                   const std::vector<std::string>& args) {
      std::vector<std::string> argv{"netns", "exec", name_, program};
      argv.insert(argv.end(), args.begin(), args.end());
      return ExecRunner{}.Run(ctx, "ip", argv);
    };
    // The file is read by cat inside the namespace because "ip netns exec" mounts a /sys that
    // belongs to it. Reading /sys directly would show the interfaces of the machine outside.
    h.read_file = [this](const std::string& path) -> std::optional<std::string> {
      auto r = In("cat " + path);
      if (r.err) return std::nullopt;
      return r.out;
    };
    return h;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// The namespace's network as iproute2 gives it; netlink must give the same
// routes, in the same texts and order, and so the same network.
std::string Detect(const OwnNamespace& ns) {
  auto n = CurrentNetwork(Context::Background(), ns.NsHost());
  const std::string ip = n ? NetworkJSON(*n) : n.error().message();
  auto nl = CurrentNetwork(Context::Background(), ns.NsHost(/*netlink=*/true));
  // Both paths are compared as JSON, so a difference in any printed field fails the test, and an
  // error message on one side does too.
  EXPECT_EQ(nl ? NetworkJSON(*nl) : nl.error().message(), ip);
  auto routes = ns.NetlinkRoutesIn();
  EXPECT_TRUE(routes) << routes.error().message();
  if (routes) {
    // The network alone could match by luck, since it depends on few routes. Comparing the whole
    // lists also pins the texts, tables, metrics and order that ParseIPRoutes gives.
    EXPECT_EQ(*routes, ParseIPRoutes(ns.In("ip -j route show table all").out));
  }
  return ip;
}

// The real tools in a namespace of our own: a veth with a gateway, then
// tunnels taking over the default route in the ways VPN clients do it.
TEST(LinuxNetwork, RealRoutesInANamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  // The process id in the name keeps test runs that happen at the same time from sharing a
  // namespace.
  OwnNamespace ns("tlsysnet" + std::to_string(getpid()));
  ASSERT_TRUE(ns.ok());
  ASSERT_FALSE(ns.In("ip link add v0 type veth peer name v1").err.has_value());
  // Both ends of the veth pair are brought up, since v0 has no carrier until its peer is up as
  // well.
  ns.In("ip link set v0 up");
  ns.In("ip link set v1 up");
  ns.In("ip addr add 10.66.250.2/24 dev v0");
  // With nodad the address skips duplicate address detection and is usable at once, without a
  // wait.
  ns.In("ip -6 addr add fd66:250::2/64 dev v0 nodad");
  EXPECT_EQ(Detect(ns), R"({"kind":"other","vpn":false})");  // no default route yet
  ASSERT_FALSE(ns.In("ip -6 route add default via fd66:250::1 dev v0").err.has_value());
  // IPv6 only: the IPv6 default route names the interface.
  EXPECT_EQ(Detect(ns), R"({"interface":"v0","gateway":"fd66:250::1","kind":"other","vpn":false})");
  ASSERT_FALSE(ns.In("ip route add default via 10.66.250.1 dev v0").err.has_value());
  // Both families now have a default route in the main table. The kernel gives the IPv6 one metric
  // 1024 by default and the IPv4 one has 0, so the lower metric selects 10.66.250.1.
  EXPECT_EQ(Detect(ns), R"({"interface":"v0","gateway":"10.66.250.1","kind":"other","vpn":false})");

  // Split default routes through a tun device (the usual OpenVPN form).
  ASSERT_FALSE(ns.In("ip tuntap add dev tun7 mode tun").err.has_value());
  // The kernel refuses a route over a device that is down, so this has to come before the routes
  // below.
  ns.In("ip link set tun7 up");
  ASSERT_FALSE(ns.In("ip route add 0.0.0.0/1 dev tun7").err.has_value());
  EXPECT_EQ(Detect(ns), R"({"interface":"v0","gateway":"10.66.250.1","kind":"other","vpn":true})");
  ns.In("ip route del 0.0.0.0/1 dev tun7");

  // The default route itself through the tunnel, the physical one kept at a
  // worse metric: the interface is still the physical one.
  ASSERT_FALSE(ns.In("ip route del default via 10.66.250.1 dev v0").err.has_value());
  // The v0 default had to go first: adding a second IPv4 default with the same metric 0 would fail
  // as already existing.
  ASSERT_FALSE(ns.In("ip route add default dev tun7").err.has_value());
  ASSERT_FALSE(ns.In("ip route add default via 10.66.250.1 dev v0 metric 500").err.has_value());
  // The best main route is tun7 with metric 0. As it is a tunnel, PickDefault searches again
  // without tunnels and finds v0 twice, at metric 500 for IPv4 and 1024 for IPv6. The lower one
  // gives the gateway 10.66.250.1.
  EXPECT_EQ(Detect(ns), R"({"interface":"v0","gateway":"10.66.250.1","kind":"other","vpn":true})");
  ns.In("ip route del default via 10.66.250.1 dev v0 metric 500");
  // The IPv6 default has to go too, or the second search would still settle on v0 with
  // fd66:250::1.
  ns.In("ip -6 route del default via fd66:250::1 dev v0");
  EXPECT_EQ(Detect(ns), R"({"kind":"other","vpn":true})");  // nothing but the tunnel
}

// WireGuard with its own routing table (the wg-quick form), when the kernel
// has it.
TEST(LinuxNetwork, RealWireGuardRouteTable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  OwnNamespace ns("tlsysnetwg" + std::to_string(getpid()));
  ASSERT_TRUE(ns.ok());
  // Creating the interface doubles as the probe for kernel support, so a failure here skips the
  // test.
  if (ns.In("ip link add wg0 type wireguard").err) GTEST_SKIP() << "this kernel has no WireGuard";
  ASSERT_FALSE(ns.In("ip link add v0 type veth peer name v1").err.has_value());
  ns.In("ip link set v0 up");
  ns.In("ip link set wg0 up");
  ns.In("ip addr add 10.66.250.2/24 dev v0");
  ASSERT_FALSE(ns.In("ip route add default via 10.66.250.1 dev v0").err.has_value());
  ASSERT_FALSE(ns.In("ip route add default dev wg0 table 51820").err.has_value());
  // The wg0 default is outside the main table, so v0 wins the first search directly. The vpn flag
  // comes from the separate pass over the routes of every table.
  EXPECT_EQ(Detect(ns), R"({"interface":"v0","gateway":"10.66.250.1","kind":"other","vpn":true})");
}

// Netlink datagrams built by hand: one message each, aligned as the kernel
// sends them.
struct Datagram {
  std::vector<uint8_t> bytes;
  template <typename T>
  void Put(const T& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    bytes.insert(bytes.end(), p, p + sizeof v);
    // Padding to four bytes keeps the next header or attribute aligned, as the decoder's steps
    // expect.
    bytes.resize(NLMSG_ALIGN(bytes.size()));
  }
  // The length field counts the header and value without padding, while the space taken is rounded
  // up. A 3-byte name gets length 7 and takes 8 bytes, the last one zero.
  void Attr(uint16_t type, const void* v, size_t n) {
    rtattr a{static_cast<uint16_t>(RTA_LENGTH(n)), type};
    const size_t at = bytes.size();
    bytes.resize(at + RTA_SPACE(n));
    std::memcpy(bytes.data() + at, &a, sizeof a);
    std::memcpy(bytes.data() + at + RTA_LENGTH(0), v, n);
  }
  // Wraps what was put so far into one message.
  Datagram Message(uint16_t type, uint32_t seq) const {
    // The length covers this header and everything put so far, so a message has to be wrapped
    // after its last attribute is added.
    nlmsghdr h{static_cast<uint32_t>(NLMSG_HDRLEN + bytes.size()), type, NLM_F_MULTI, seq, 0};
    Datagram d;
    d.Put(h);
    d.bytes.insert(d.bytes.end(), bytes.begin(), bytes.end());
    return d;
  }
};

// An empty address, a zero oif or a zero metric leaves its attribute out, so a case can show what
// the decoder does without it.
Datagram RouteMessage(uint8_t family, uint8_t dstLen, uint8_t type, uint32_t table,
                      std::vector<uint8_t> dst, std::vector<uint8_t> gw, uint32_t oif,
                      uint32_t metric) {
  rtmsg rt{};
  rt.rtm_family = family;
  rt.rtm_dst_len = dstLen;
  // The header field has only 8 bits. A larger id such as 51820 is sent as RT_TABLE_COMPAT, with
  // the real number in the RTA_TABLE attribute, which the decoder must prefer.
  rt.rtm_table = table < 256 ? static_cast<uint8_t>(table) : RT_TABLE_COMPAT;
  rt.rtm_type = type;
  Datagram d;
  d.Put(rt);
  d.Attr(RTA_TABLE, &table, 4);
  if (!dst.empty()) d.Attr(RTA_DST, dst.data(), dst.size());
  if (!gw.empty()) d.Attr(RTA_GATEWAY, gw.data(), gw.size());
  if (oif) d.Attr(RTA_OIF, &oif, 4);
  if (metric) d.Attr(RTA_PRIORITY, &metric, 4);
  return d;
}

TEST(Netlink, DecodesRoutesInIproute2Texts) {
  // Index 9 is absent on purpose: a route through it must come out with the device name "if9".
  const LinkNames names = {{2, "eth0"}, {7, "wg0"}};
  const std::vector<uint8_t> v6(16, 0x20);
  struct Case {
    Datagram payload;
    std::optional<Route> want;
  } cases[] = {
      {RouteMessage(AF_INET, 0, RTN_UNICAST, RT_TABLE_MAIN, {}, {192, 0, 2, 1}, 2, 0),
       Route{"default", "192.0.2.1", "eth0", "", 0}},
      {RouteMessage(AF_INET, 1, RTN_UNICAST, 51820, {128, 0, 0, 0}, {}, 7, 5),
       Route{"128.0.0.0/1", "", "wg0", "51820", 5}},
      {RouteMessage(AF_INET, 32, RTN_UNICAST, RT_TABLE_DEFAULT, {10, 0, 0, 9}, {}, 9, 0),
       Route{"10.0.0.9", "", "if9", "default", 0}},
      {RouteMessage(AF_INET6, 64, RTN_UNICAST, RT_TABLE_MAIN, v6, {}, 2, 256),
       Route{"2020:2020:2020:2020:2020:2020:2020:2020/64", "", "eth0", "", 256}},
      {RouteMessage(AF_INET, 0, RTN_UNICAST, RT_TABLE_MAIN, {}, {}, 0, 0),  // multipath
       Route{"default", "", "", "", 0}},
      {RouteMessage(AF_INET, 32, RTN_LOCAL, RT_TABLE_LOCAL, {10, 0, 0, 9}, {}, 2, 0), {}},
      {RouteMessage(AF_INET6, 8, RTN_MULTICAST, RT_TABLE_LOCAL, v6, {}, 2, 0), {}},
      {RouteMessage(AF_INET, 33, RTN_UNICAST, RT_TABLE_MAIN, {10, 0, 0, 9}, {}, 2, 0), {}},
      {RouteMessage(AF_INET, 24, RTN_UNICAST, RT_TABLE_MAIN, {10, 0}, {}, 2, 0), {}},  // short
      {RouteMessage(AF_PACKET, 0, RTN_UNICAST, RT_TABLE_MAIN, {}, {}, 2, 0), {}},
      {Datagram{{1, 2, 3}}, {}},
  };
  // The cases without a wanted route cover the reasons to drop one: a local or multicast type, a
  // prefix of 33 bits, a 2-byte IPv4 address, a foreign family, and a payload too short for its
  // header.
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeRoute(c.payload.bytes, names), c.want)
        << (c.want ? c.want->dst : std::string("none"));
  }
  Datagram link;
  link.Put(ifinfomsg{AF_UNSPEC, 0, 0, 3, 0, 0});
  // The value includes its terminating zero, as the kernel sends it, and the decoded name must not
  // contain it.
  link.Attr(IFLA_IFNAME, "v0\0", 3);
  EXPECT_EQ(DecodeLink(link.bytes), std::pair(3u, std::string("v0")));
}

TEST(Netlink, WalksADumpToItsEndOrItsError) {
  // Joins the parts into one datagram and sums up the walk as text: "end" when the dump finished,
  // "more" when further datagrams are due, or the error, followed by the number of messages handed
  // on.
  auto walk = [](const std::vector<Datagram>& parts, uint32_t seq) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.bytes.begin(), p.bytes.end());
    int seen = 0;
    auto r = WalkNetlinkDump(all, seq, [&](uint16_t type, std::span<const uint8_t>) {
      EXPECT_EQ(type, RTM_NEWROUTE);
      ++seen;
    });
    return (r ? (*r ? "end" : "more") : r.error().message()) + " " + std::to_string(seen);
  };
  const Datagram route =
      RouteMessage(AF_INET, 0, RTN_UNICAST, RT_TABLE_MAIN, {}, {}, 2, 0).Message(RTM_NEWROUTE, 5);
  const Datagram done = Datagram{}.Message(NLMSG_DONE, 5);
  Datagram failed;
  failed.Put(nlmsgerr{-EPERM, {}});
  Datagram odd;
  // This value has no positive counterpart in 32 bits, so negating it to get an errno would
  // overflow. It must be printed as a plain number.
  odd.Put(nlmsgerr{INT32_MIN, {}});
  Datagram cut = route;
  // The header still claims 44 bytes while 40 are left, so the message must be refused before the
  // callback sees it.
  cut.bytes.resize(cut.bytes.size() - 4);
  EXPECT_EQ(walk({route, route}, 5), "more 2");
  EXPECT_EQ(walk({route, done}, 5), "end 1");
  EXPECT_EQ(walk({route, done}, 4), "more 0");  // an answer to another request
  // The route before the error is still handed on, hence the count of 1. Callers must discard what
  // they collected when the walk fails.
  EXPECT_EQ(walk({route, failed.Message(NLMSG_ERROR, 5)}, 5),
            "netlink answer: Operation not permitted 1");
  EXPECT_EQ(walk({odd.Message(NLMSG_ERROR, 5)}, 5), "netlink answer: error -2147483648 0");
  EXPECT_EQ(walk({cut}, 5), "netlink answer: a message overruns its datagram 0");
  EXPECT_EQ(walk({}, 5), "more 0");
}

TEST(Watch, SendsFirstValueAndChangesOnly) {
  std::vector<std::string> answers = {"eth0", "eth0", "wlan0"};
  size_t calls = 0;
  Host h;
  h.os = "linux";
  h.read_file = [](const std::string&) { return std::nullopt; };
  h.run = [&](const Context&, const std::string&, const std::vector<std::string>&) {
    RunOutput r;
    // Each detection runs one command here: ip finds a default route at once, and with no readable
    // files the kind is not wifi, so iw is not run. One answer is thus used per round, and the
    // last one repeats.
    std::string dev = answers[std::min(calls++, answers.size() - 1)];
    r.out = R"([{"dst":"default","dev":")" + dev + R"(","flags":[]}])";
    return r;
  };
  Context ctx = Context::Background().WithCancel();
  std::vector<std::string> got;
  WatchNetwork(ctx, std::chrono::milliseconds(1), h, [&](const Network& n) {
    got.push_back(n.Interface);
    // The second eth0 must not be reported, so the second value is wlan0. Cancelling there ends
    // the watch and lets the test finish.
    if (got.size() == 2) ctx.Cancel();
  });
  EXPECT_EQ(got, (std::vector<std::string>{"eth0", "wlan0"}));
}

}  // namespace
}  // namespace tarnd::sysnet

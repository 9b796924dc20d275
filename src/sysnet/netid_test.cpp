/*
 * Checks network detection on three levels. Fixed tool outputs fed through FakeHost cover both the
 * macOS and the Linux reader on any machine, mostly by comparing the final JSON. Tests that need
 * root build real routes in a private network namespace and run the real ip tool there through
 * OwnNamespace::NsHost. The last test drives WatchNetwork with a scripted sequence of interfaces.
 */
#include "sysnet/netid.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "sysnet/text.h"
#include "sysnet/watch.h"

namespace tarnd::sysnet {
namespace {

// A host whose tools print fixed texts; unknown commands fail.
Host FakeHost(std::string os, std::map<std::string, std::string> outputs,
              std::map<std::string, std::string> files = {}) {
  Host h;
  h.os = std::move(os);
  // The maps are captured by value, so the returned Host does not depend on the caller's
  // temporaries. The lookup key is the program and its arguments joined by single blanks, so a
  // test must spell the command line exactly as the reader issues it, including the macOS tools'
  // full paths.
  h.run = [outputs](const Context&, const std::string& program,
                    const std::vector<std::string>& args) {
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

const char kNetstatVPN[] = R"(Routing tables

Internet:
Destination        Gateway            Flags               Netif Expire
default            link#22            UCSg                utun3
default            192.168.1.1        UGScIg                en0
10.8.0.1           link#22            UHWIig              utun3
127                127.0.0.1          UCS                   lo0
)";

// Covers each outcome of PortKind: en0 is wifi, en5 matches "ethernet", en7 matches only by its "
// lan" ending, and en8 is other.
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

// Has the SSID withheld and a nested array, so the dictionary parser must get past inner levels
// and the reader must reject the placeholder.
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

// Follows the longest macOS path: route names utun3, netstat leads back to en0, the port list
// makes it wifi, the summary hides the name, and the last command supplies it. The trailing blank
// in "Home Net " checks the trimming.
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

// No netstat or ipconfig output is given, so those calls fail if made. The interface comes from
// route alone, the kind from the port list, and "link#6" must end as an empty gateway.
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

// The fake networksetup succeeds and prints its error as ordinary output. Only the text check in
// RunNetworksetup turns that into a failure and leaves the kind open for ipconfig to fill.
TEST(MacNetwork, NetworksetupErrorTextIsAFailure) {
  Host h = FakeHost("darwin", {
      {"/sbin/route -n get default", "gateway: 192.168.1.1\ninterface: en0\n"},
      {"/usr/sbin/networksetup -listallhardwareports", "** Error: something\n"},
      {"/usr/sbin/ipconfig getsummary en0", "<dictionary> {\n InterfaceType : Ethernet\n}\n"},
  });
  auto n = CurrentNetwork(Context::Background(), h);
  EXPECT_EQ(n->Kind, "ethernet");  // from ipconfig, since the ports list failed
}

// An unknown system is an error, but a known system whose tools all fail still yields a value with
// kind "other" and no optional keys.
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
  // The wg0 route sits in its own table and sets only the VPN flag; wlan0 in the main table is
  // picked in spite of its metric of 600.
  const std::string wg =
      R"([{"dst":"default","dev":"wg0","table":"51820","flags":[]},)"
      R"({"dst":"default","gateway":"192.0.2.1","dev":"wlan0","metric":600,"flags":[]}])";
  // With no physical default, no interface is found. The IPv6 query then fails in the fake host,
  // and the VPN flag from the IPv4 pass must still be there.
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
    // The iw answer is offered in every case but is asked for only when the files make wlan0 a
    // wifi link.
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
  // Runs even when creation failed; the result of the delete is ignored.
  ~OwnNamespace() { Sh("ip netns del " + name_); }
  bool ok() const { return ok_; }
  RunOutput Sh(const std::string& cmd) const {
    return ExecRunner{}.Run(Context::Background(), "sh", {"-c", cmd});
  }
  RunOutput In(const std::string& cmd) const { return Sh("ip netns exec " + name_ + " " + cmd); }
  // A host whose tools and /sys are those of the namespace.
  Host NsHost() const {
    // Both functions capture this, so the Host must not outlive the namespace object.
    Host h;
    h.os = "linux";
    h.run = [this](const Context& ctx, const std::string& program,
                   const std::vector<std::string>& args) {
      // Turns a call such as ip -j route into ip netns exec <name> ip -j route, passed as separate
      // arguments with no shell between.
      std::vector<std::string> argv{"netns", "exec", name_, program};
      argv.insert(argv.end(), args.begin(), args.end());
      return ExecRunner{}.Run(ctx, "ip", argv);
    };
    h.read_file = [this](const std::string& path) -> std::optional<std::string> {
      // ip netns exec mounts a /sys that belongs to the namespace, so the file has to be read by a
      // process inside it; reading it directly would show the outer interfaces.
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

// Returns the error text in place of the JSON, so a failed detection shows its reason in the
// EXPECT_EQ output.
std::string Detect(const OwnNamespace& ns) {
  auto n = CurrentNetwork(Context::Background(), ns.NsHost());
  return n ? NetworkJSON(*n) : n.error().message();
}

// The real tools in a namespace of our own: a veth with a gateway, then
// tunnels taking over the default route in the ways VPN clients do it.
TEST(LinuxNetwork, RealRoutesInANamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  // The process id in the name keeps test runs going on at the same time from colliding.
  OwnNamespace ns("tlsysnet" + std::to_string(getpid()));
  ASSERT_TRUE(ns.ok());
  ASSERT_FALSE(ns.In("ip link add v0 type veth peer name v1").err.has_value());
  ns.In("ip link set v0 up");
  ns.In("ip link set v1 up");
  ns.In("ip addr add 10.66.250.2/24 dev v0");
  // nodad skips duplicate address detection, so the address is usable at once and the route added
  // later does not have to wait.
  ns.In("ip -6 addr add fd66:250::2/64 dev v0 nodad");
  EXPECT_EQ(Detect(ns), R"({"kind":"other","vpn":false})");  // no default route yet
  ASSERT_FALSE(ns.In("ip -6 route add default via fd66:250::1 dev v0").err.has_value());
  // IPv6 only: the IPv6 default route names the interface.
  EXPECT_EQ(Detect(ns), R"({"interface":"v0","gateway":"fd66:250::1","kind":"other","vpn":false})");
  // The IPv6 default is still present, yet the expected gateway changes to the IPv4 one because
  // IPv4 is asked first. The kind stays "other" since a veth has no device behind it in /sys.
  ASSERT_FALSE(ns.In("ip route add default via 10.66.250.1 dev v0").err.has_value());
  EXPECT_EQ(Detect(ns), R"({"interface":"v0","gateway":"10.66.250.1","kind":"other","vpn":false})");

  // Split default routes through a tun device (the usual OpenVPN form).
  ASSERT_FALSE(ns.In("ip tuntap add dev tun7 mode tun").err.has_value());
  ns.In("ip link set tun7 up");
  // One half is enough to set VPN; the v0 default remains, so interface and gateway do not change.
  ASSERT_FALSE(ns.In("ip route add 0.0.0.0/1 dev tun7").err.has_value());
  EXPECT_EQ(Detect(ns), R"({"interface":"v0","gateway":"10.66.250.1","kind":"other","vpn":true})");
  ns.In("ip route del 0.0.0.0/1 dev tun7");

  // The default route itself through the tunnel, the physical one kept at a
  // worse metric: the interface is still the physical one.
  ASSERT_FALSE(ns.In("ip route del default via 10.66.250.1 dev v0").err.has_value());
  // The old default has to go first: ip refuses a second default route with the same metric. The
  // tunnel's route then has no metric and beats v0's 500, which forces the second search in
  // PickDefault.
  ASSERT_FALSE(ns.In("ip route add default dev tun7").err.has_value());
  ASSERT_FALSE(ns.In("ip route add default via 10.66.250.1 dev v0 metric 500").err.has_value());
  EXPECT_EQ(Detect(ns), R"({"interface":"v0","gateway":"10.66.250.1","kind":"other","vpn":true})");
  // Both physical defaults are removed, the IPv6 one too; otherwise the IPv6 fallback would still
  // name v0.
  ns.In("ip route del default via 10.66.250.1 dev v0 metric 500");
  ns.In("ip -6 route del default via fd66:250::1 dev v0");
  EXPECT_EQ(Detect(ns), R"({"kind":"other","vpn":true})");  // nothing but the tunnel
}

// WireGuard with its own routing table (the wg-quick form), when the kernel
// has it.
TEST(LinuxNetwork, RealWireGuardRouteTable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  OwnNamespace ns("tlsysnetwg" + std::to_string(getpid()));
  ASSERT_TRUE(ns.ok());
  // Failing to create the link is taken as lack of kernel support and skips the test.
  if (ns.In("ip link add wg0 type wireguard").err) GTEST_SKIP() << "this kernel has no WireGuard";
  ASSERT_FALSE(ns.In("ip link add v0 type veth peer name v1").err.has_value());
  ns.In("ip link set v0 up");
  ns.In("ip link set wg0 up");
  ns.In("ip addr add 10.66.250.2/24 dev v0");
  ASSERT_FALSE(ns.In("ip route add default via 10.66.250.1 dev v0").err.has_value());
  // A route in table 51820 is seen only because the reader lists all tables; the main table holds
  // just the v0 default.
  ASSERT_FALSE(ns.In("ip route add default dev wg0 table 51820").err.has_value());
  EXPECT_EQ(Detect(ns), R"({"interface":"v0","gateway":"10.66.250.1","kind":"other","vpn":true})");
}

// Feeds eth0, eth0, wlan0 and expects two callbacks, since the repeated eth0 is not a change.
TEST(Watch, SendsFirstValueAndChangesOnly) {
  std::vector<std::string> answers = {"eth0", "eth0", "wlan0"};
  size_t calls = 0;
  Host h;
  h.os = "linux";
  h.read_file = [](const std::string&) { return std::nullopt; };
  h.run = [&](const Context&, const std::string&, const std::vector<std::string>&) {
    RunOutput r;
    // The index stops at the last answer, so further polls keep getting wlan0 and never run past
    // the end.
    std::string dev = answers[std::min(calls++, answers.size() - 1)];
    // The route is found in the IPv4 output and the unreadable files give kind "other", so one
    // CurrentNetwork call uses up exactly one answer.
    r.out = R"([{"dst":"default","dev":")" + dev + R"(","flags":[]}])";
    return r;
  };
  Context ctx = Context::Background().WithCancel();
  std::vector<std::string> got;
  WatchNetwork(ctx, std::chrono::milliseconds(1), h, [&](const Network& n) {
    got.push_back(n.Interface);
    // Cancelling from inside the callback is what ends the watch; without a second value the test
    // would not return.
    if (got.size() == 2) ctx.Cancel();
  });
  EXPECT_EQ(got, (std::vector<std::string>{"eth0", "wlan0"}));
}

}  // namespace
}  // namespace tarnd::sysnet

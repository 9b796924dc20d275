// The name cache over the c-ares resolver against DNS servers the test
// starts on loopback: dnsmasq with fixed records, a silent port, and a
// scripted responder for hostile answers. No other server is ever asked.
#include <algorithm>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine/engine_test_util.h"
#include "core/names/dns_testing.h"
#include "core/names/name_cache.h"
#include "core/resolve/cares_resolver.h"
#include "model/utf8.h"

namespace tarnd::core {
namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::UnorderedElementsAreArray;
using dnstest::TestDnsmasq;

// Dereferences the parse result unchecked, so it is only for literals that are valid addresses.
IpAddr Ip(std::string_view s) { return *IpAddr::Parse(s); }

// The address 2001:db8::7 as reverse DNS writes it: one hex digit per label, last digit first, so
// the 7 leads and 2001 ends it as 1.0.0.2. The reverse name and the origin6 name share this text
// and differ only in their suffix.
const char kV6Nibbles[] = "7.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2";

// Command-line options for dnsmasq. A comma separates fields, so a comma within TXT data starts a
// new string of the same record. The private, CGNAT and benchmarking addresses have reverse names
// only.
std::vector<std::string> LabRecords() {
  return {
      "--ptr-record=7.100.51.198.in-addr.arpa,ae-5.core1.example.net",
      "--ptr-record=1.1.66.10.in-addr.arpa,gw.home.test",
      "--ptr-record=1.0.64.100.in-addr.arpa,cgnat.isp.test",
      "--ptr-record=1.0.18.198.in-addr.arpa,bench.test",
      std::string("--ptr-record=") + kV6Nibbles + ".ip6.arpa,v6.example.net",
      // Two origins: the /24 is more specific than the /16.
      "--txt-record=7.100.51.198.origin.asn.cymru.com,64500 | 198.51.0.0/16 | AA | arin | 2001-01-01",
      "--txt-record=7.100.51.198.origin.asn.cymru.com,64501 | 198.51.100.0/24 | ZZ | arin | 2002-02-02",
      "--txt-record=7.100.51.198.peer.asn.cymru.com,64502 64503 | 198.51.100.0/24 | ZZ | arin |",
      // One record in two strings.
      "--txt-record=AS64501.asn.cymru.com,64501 | ZZ | arin | 2002-02-02 | EXAMPLE-,NET Example Net",
      std::string("--txt-record=") + kV6Nibbles +
          ".origin6.asn.cymru.com,64510 | 2001:db8::/32 | YY | ripencc | 2003-03-03",
      "--txt-record=AS64510.asn.cymru.com,64510 | YY | ripencc | 2003-03-03 | SIX-NET",
  };
}

class NamesOverDns : public ::testing::Test {
 protected:
  // The clock stands still, so no entry ages during a test. `limit` bounds a single DNS query, not
  // a whole address. No workers run until the test calls `start`; `resolveNow` works without them.
  std::unique_ptr<nameCache> CacheFor(const std::string& server,
                                      std::chrono::nanoseconds limit = 5s) {
    auto res = std::make_shared<CaresResolver>(CaresOptions{.servers = {server}});
    auto c = std::make_unique<nameCache>(res, nullptr, [] { return FromUnixMillis(1'750'000'000'000); },
                                         nameCacheOptions{.lookupLimit = limit});
    c->configure(true, true);
    return c;
  }
  // Waits (bounded) until dnsmasq answers.
  bool Ready(TestDnsmasq& dns) {
    // A resolver of its own keeps the probe out of the cache under test: it fills no entry and
    // does not count in `finished`. It asks a PTR name only, so the list of TXT queries checked
    // later stays unaffected.
    CaresResolver r(CaresOptions{.servers = {dns.server()}});
    // With 200 ms for a lookup and 50 ms of sleep, 100 rounds come to about 25 s at most.
    for (int i = 0; i < 100; ++i) {
      if (r.LookupAddr(Context::Background(), Ip("10.66.1.1"), 200ms)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Holds the servers' files. The servers are locals of the test bodies, so they are gone before
  // this fixture member is destroyed.
  TempDir dir_;
};

TEST_F(NamesOverDns, NamesAndASDataFromTheServer) {
  TestDnsmasq dns(dir_.path(), LabRecords());
  ASSERT_TRUE(Ready(dns));
  auto cache = CacheFor(dns.server());
  std::vector<std::string> ips = {"198.51.100.7", "2001:db8::7", "10.66.1.1", "100.64.0.1",
                                  "198.18.0.1"};
  // All requests are queued before any worker exists; five fit easily into the default queue room.
  for (const std::string& ip : ips) cache->request(Ip(ip));
  Context ctx = Context::Background().WithCancel();
  cache->start(ctx, 4);
  // `finished` counts addresses, not DNS queries: the public IPv4 address alone needs a PTR and
  // three TXT queries but adds one. The wait ends after about 5 s at the latest.
  for (int i = 0; i < 500 && cache->finished() < ips.size(); ++i) std::this_thread::sleep_for(10ms);
  ctx.Cancel();
  // Equality also shows that no address was looked up twice.
  ASSERT_EQ(cache->finished(), ips.size());

  // Of the two origins the /24 wins over the /16, which gives 64501, "ZZ" and the prefix. The AS
  // name record comes as "EXAMPLE-" and "NET Example Net", joined without a separator.
  EXPECT_EQ(cache->get(Ip("198.51.100.7")),
            (HopInfo{.ip = "198.51.100.7", .name = "ae-5.core1.example.net", .asn = 64501,
                     .asName = "EXAMPLE-NET Example Net", .prefix = "198.51.100.0/24",
                     .country = "ZZ", .peers = {64502, 64503}, .scope = "public"}));
  EXPECT_EQ(cache->get(Ip("2001:db8::7")),
            (HopInfo{.ip = "2001:db8::7", .name = "v6.example.net", .asn = 64510,
                     .asName = "SIX-NET", .prefix = "2001:db8::/32", .country = "YY",
                     .scope = "public"}));
  EXPECT_EQ(cache->get(Ip("10.66.1.1")),
            (HopInfo{.ip = "10.66.1.1", .name = "gw.home.test", .scope = "private"}));
  EXPECT_EQ(cache->get(Ip("100.64.0.1")),
            (HopInfo{.ip = "100.64.0.1", .name = "cgnat.isp.test", .scope = "cgnat"}));
  // The scope is "public", yet there is no AS data: which addresses are asked of the AS service is
  // decided more narrowly than by scope.
  EXPECT_EQ(cache->get(Ip("198.18.0.1")),
            (HopInfo{.ip = "198.18.0.1", .name = "bench.test", .scope = "public"}));

  // Exactly these TXT names were asked: nothing for private, CGNAT or
  // benchmarking addresses, no peers for IPv6.
  std::vector<std::string> txt = dns.Queries("TXT");
  std::sort(txt.begin(), txt.end());
  // A resolver may send the same query again, so repeats are collapsed and only the set of names
  // is compared.
  txt.erase(std::unique(txt.begin(), txt.end()), txt.end());
  EXPECT_THAT(txt, UnorderedElementsAreArray({
                       std::string("7.100.51.198.origin.asn.cymru.com"),
                       std::string("7.100.51.198.peer.asn.cymru.com"),
                       std::string("AS64501.asn.cymru.com"),
                       std::string(kV6Nibbles) + ".origin6.asn.cymru.com",
                       std::string("AS64510.asn.cymru.com"),
                   }));
  std::vector<std::string> ptr = dns.Queries("PTR");
  // PTR queries are checked by presence only, since `Ready` sends some of its own and their number
  // varies.
  EXPECT_THAT(ptr, Contains("1.1.66.10.in-addr.arpa"));
  EXPECT_THAT(ptr, Contains(std::string(kV6Nibbles) + ".ip6.arpa"));
}

TEST_F(NamesOverDns, ASilentServerKeepsTheGoodNameWithinTheLimit) {
  TestDnsmasq dns(dir_.path(), LabRecords());
  ASSERT_TRUE(Ready(dns));
  dnstest::SilentPort silent;
  // One cache whose resolver is switched from the good server to the silent one.
  struct Switch final : Resolver {
    std::shared_ptr<Resolver> to;
    std::mutex mu;
    // Returns a copy of the pointer, so the lock is not held during the lookup and the resolver in
    // use stays alive if `to` is replaced meanwhile.
    std::shared_ptr<Resolver> cur() {
      std::lock_guard l(mu);
      return to;
    }
    Expected<std::vector<std::string>> LookupAddr(const Context& c, const IpAddr& a,
                                                  std::chrono::nanoseconds l) override {
      return cur()->LookupAddr(c, a, l);
    }
    Expected<std::vector<IpAddr>> LookupNetIP(const Context& c, std::string_view n,
                                              std::string_view h, std::chrono::nanoseconds l) override {
      return cur()->LookupNetIP(c, n, h, l);
    }
    Expected<std::vector<std::string>> LookupTXT(const Context& c, std::string_view n,
                                                 std::chrono::nanoseconds l) override {
      return cur()->LookupTXT(c, n, l);
    }
  };
  auto sw = std::make_shared<Switch>();
  sw->to = std::make_shared<CaresResolver>(CaresOptions{.servers = {dns.server()}});
  // The short limit keeps the queries to the silent port from each waiting the default 5 s.
  nameCache cache(sw, nullptr, [] { return FromUnixMillis(1'750'000'000'000); },
                  nameCacheOptions{.lookupLimit = 300ms});
  cache.configure(true, true);
  // Fills the entry in this thread; no workers are started in this test.
  HopInfo good = cache.resolveNow(Context::Background(), Ip("198.51.100.7"));
  ASSERT_EQ(good.name, "ae-5.core1.example.net");
  ASSERT_EQ(good.asn, 64501);

  {
    std::lock_guard l(sw->mu);
    sw->to = std::make_shared<CaresResolver>(CaresOptions{.servers = {silent.server()}});
  }
  auto start = std::chrono::steady_clock::now();
  // `resolveNow` asks again although the entry is fresh and the clock has not moved, so these
  // queries do reach the silent server.
  HopInfo after = cache.resolveNow(Context::Background(), Ip("198.51.100.7"));
  // Four queries (name, origin, peers, nothing else) of 300 ms each at most.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The whole record is compared: a timeout must leave the AS number, AS name, prefix and peers as
  // they were, not just the host name.
  EXPECT_EQ(after, good);
}

// Answers no well-behaved server gives, from a responder scripted here.
constexpr char kHostileResponder[] = R"PY(
import socket, sys, time
from dnslib import DNSRecord, DNSLabel, RR, QTYPE, PTR, TXT, RCODE, RD
port = int(sys.argv[1])
ptr = {
  "7.100.51.198.in-addr.arpa.": [b"evil\x1b[2J", b"example", b"net"],
  "8.100.51.198.in-addr.arpa.": [b'quote"d', b"example", b"net"],
  "10.100.51.198.in-addr.arpa.": [b"sp ace", b"example", b"net"],
  "11.100.51.198.in-addr.arpa.": [b"good", b"example", b"net"],
}
txt = {
  "7.100.51.198.origin.asn.cymru.com.": [b"64520 | 198.51.100.0/24 | ZZ | arin | 2001-01-01"],
  "AS64520.asn.cymru.com.": [b"64520 | ZZ | arin | 2001-01-01 | \xef\xbb\xbfEVIL\x07 \xe2\x80\xae\"Net\"\xe2\x81\xa6 `x` Caf\xc3\xa9\xc2\x85\\ \x1b[31m\xe2\x80\x8f"],
  # More than a real answer holds: a prefix text of 200 bytes.
  "12.100.51.198.origin.asn.cymru.com.": [b"64530 | " + b"p" * 200 + b" | ZZ | arin | 2001-01-01"],
}
asked = {}
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", port))
s.settimeout(0.2)
end = time.time() + 60
while time.time() < end:
  try:
    data, peer = s.recvfrom(4096)
  except socket.timeout:
    continue
  q = DNSRecord.parse(data)
  r = q.reply()
  name = str(q.q.qname)
  asked[name] = asked.get(name, 0) + 1
  if name == "11.100.51.198.in-addr.arpa." and asked[name] > 1:
    r.header.rcode = RCODE.SERVFAIL
  elif name == "9.100.51.198.in-addr.arpa.":
    # A name of five 63-byte labels: longer than any host name may be.
    raw = b"".join(bytes([63]) + bytes([97 + i]) * 63 for i in range(5)) + b"\x00"
    r.add_answer(RR(q.q.qname, QTYPE.PTR, rdata=RD(raw), ttl=60))
  elif q.q.qtype == QTYPE.PTR and name in ptr:
    r.add_answer(RR(q.q.qname, QTYPE.PTR, rdata=PTR(DNSLabel(ptr[name])), ttl=60))
  elif q.q.qtype == QTYPE.TXT and name in txt:
    r.add_answer(RR(q.q.qname, QTYPE.TXT, rdata=TXT(txt[name]), ttl=60))
  else:
    r.header.rcode = RCODE.NXDOMAIN
  s.sendto(r.pack(), peer)
)PY";

TEST_F(NamesOverDns, HostileAnswersGiveNoNameAndCleanASNames) {
  std::string script = dir_.path() + "/responder.py";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before Python opens it.
  std::ofstream(script) << kHostileResponder;
  dnstest::SilentPort free_port;
  int port = free_port.port;
  // The port was bound only to obtain a free number; it must be released before the responder
  // starts, or its bind would fail.
  free_port.Close();
  dnstest::TestServerProcess responder({"/usr/bin/python3", script, std::to_string(port)});
  std::string server = "127.0.0.1:" + std::to_string(port);
  CaresResolver probe(CaresOptions{.servers = {server}});
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    // The script knows no "up.test" and answers NXDOMAIN, which arrives as kErrNoSuchHost. While
    // the responder is still starting, the lookup fails with some other error and the loop goes
    // on. As no data is ever given for this name, `error()` can be read directly.
    up = probe.LookupTXT(Context::Background(), "up.test", 200ms).error().Is(kErrNoSuchHost);
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << "the responder did not start";
  auto cache = CacheFor(server);
  Context ctx = Context::Background();
  // In turn: an escape sequence, a quote, a name too long, and a space within a label. The long
  // one takes 5 * 64 + 1 = 321 bytes on the wire, where DNS permits 255.
  for (std::string ip : {"198.51.100.7", "198.51.100.8", "198.51.100.9", "198.51.100.10"}) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(cache->resolveNow(ctx, Ip(ip)).name, "");
  }
  // Reads what the first round of the loop stored: the host name was refused, but the AS data of
  // the same address was kept, since the two are judged apart.
  HopInfo evil = cache->get(Ip("198.51.100.7"));
  EXPECT_EQ(evil.asn, 64520);
  // The byte order mark, BEL, bidi marks, quotes, backticks, backslash and the C1 control are
  // gone, while the accented letter stays. Of the colour sequence only the escape byte is removed,
  // so "[31m" remains as harmless text.
  EXPECT_EQ(evil.asName, "EVIL Net x Caf\xc3\xa9 [31m");
  EXPECT_TRUE(model::IsValidUTF8(evil.asName));
  // An answer beyond the bounds leaves no AS data.
  EXPECT_EQ(cache->resolveNow(ctx, Ip("198.51.100.12")),
            (HopInfo{.ip = "198.51.100.12", .scope = "public"}));
  // A server failure after a good answer keeps the good name.
  EXPECT_EQ(cache->resolveNow(ctx, Ip("198.51.100.11")).name, "good.example.net");
  // The responder counts queries by name and answers SERVFAIL from the second one on, so this call
  // meets the failure.
  EXPECT_EQ(cache->resolveNow(ctx, Ip("198.51.100.11")).name, "good.example.net");
}

}  // namespace
}  // namespace tarnd::core

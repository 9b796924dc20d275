// The name cache's logic over a scripted resolver and a clock that moves
// only when told; the real-server behaviour is in name_cache_dns_test.cpp.
#include "core/names/name_cache.h"

#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnd::core {
namespace {

using namespace std::chrono_literals;

IpAddr Ip(std::string_view s) { return *IpAddr::Parse(s); }

// Answers at once from its maps, ignoring context and time limit, and records the address and TXT
// lookups in the order asked. The lock is needed because the cache's workers call it from their
// threads while the test changes answers.
class ScriptedResolver final : public Resolver {
 public:
  // PTR answers by address text; an absent address is "no such host".
  void Ptr(const std::string& ip, Expected<std::vector<std::string>> answer) {
    std::lock_guard lock(mu_);
    // Replaces an earlier answer, so a test can change what the same address gives between two
    // lookups.
    ptr_.insert_or_assign(ip, std::move(answer));
  }
  // `name` is the full name as the cache asks it, zone included; each element of `records` is one
  // TXT record.
  void Txt(const std::string& name, std::vector<std::string> records) {
    std::lock_guard lock(mu_);
    txt_[name] = std::move(records);
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  Expected<std::vector<std::string>> LookupAddr(const Context&, const IpAddr& a,
                                                std::chrono::nanoseconds) override {
    std::lock_guard lock(mu_);
    // Recorded before the answer is searched, so questions that fail are listed too.
    asked_.push_back("PTR " + a.ToString());
    auto it = ptr_.find(a.ToString());
    if (it == ptr_.end()) return Fail(Error("no such host", kErrNoSuchHost));
    return it->second;
  }
  Expected<std::vector<IpAddr>> LookupNetIP(const Context&, std::string_view, std::string_view,
                                            std::chrono::nanoseconds) override {
    return Fail(Error("no such host", kErrNoSuchHost));
  }
  Expected<std::vector<std::string>> LookupTXT(const Context&, std::string_view name,
                                               std::chrono::nanoseconds) override {
    std::lock_guard lock(mu_);
    asked_.push_back("TXT " + std::string(name));
    auto it = txt_.find(std::string(name));
    if (it == txt_.end()) return Fail(Error("no such host", kErrNoSuchHost));
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Expected<std::vector<std::string>>> ptr_;
  std::map<std::string, std::vector<std::string>> txt_;
  std::vector<std::string> asked_;
};

// Unlike the timeout and "no such host" errors here, this one carries no error kind. It says
// nothing about whether the name exists.
const Error kServFail("lookup: server misbehaving");

class NameCacheTest : public ::testing::Test {
 protected:
  // The zone "asn.test" has to match the scripted TXT names. The first reverse name ends in a dot,
  // which the tests expect to be dropped. Derived fixtures pass smaller caps here.
  explicit NameCacheTest(nameCacheOptions opts = {.zone = "asn.test"}) : opts_(opts) {
    res_->Ptr("198.51.100.7", std::vector<std::string>{"ae-5.core1.example.net."});
    res_->Txt("7.100.51.198.origin.asn.test", {"64500 | 198.51.100.0/24 | ZZ | test | 2020-01-01"});
    res_->Txt("7.100.51.198.peer.asn.test", {"64501 64502 | 198.51.100.0/24 | ZZ"});
    res_->Txt("AS64500.asn.test", {"64500 | ZZ | test | 2001-01-01 | EXAMPLE Example Net, ZZ"});
    res_->Ptr("10.66.1.1", std::vector<std::string>{"gw.lab"});
    // The cache reads `now_` through the fixture at each call, without a lock, so tests move the
    // clock only while no worker runs.
    cache_ = std::make_unique<nameCache>(res_, nullptr, [this] { return now_; }, opts_);
    cache_->configure(true, true);
  }
  // Runs the queue with workers until `n` lookups finished (bounded).
  void Drain(uint64_t n) {
    // Each call makes its own context, because `start` does nothing while workers of a live one
    // run. `n` is a total since the cache was created and includes `resolveNow` calls, so a second
    // Drain needs a higher number.
    Context ctx = Context::Background().WithCancel();
    cache_->start(ctx, 2);
    // Waits about 2 s at most (400 * 5 ms).
    for (int i = 0; i < 400 && cache_->finished() < n; ++i) std::this_thread::sleep_for(5ms);
    ctx.Cancel();
    ASSERT_GE(cache_->finished(), n);
  }
  nameCacheOptions opts_;
  WallTime now_ = FromUnixMillis(1'750'000'000'000);
  std::shared_ptr<ScriptedResolver> res_ = std::make_shared<ScriptedResolver>();
  // Declared last and so destroyed first: its workers are joined before the resolver and the clock
  // they use go away.
  std::unique_ptr<nameCache> cache_;
};

TEST_F(NameCacheTest, WorkersFillNamesAndASData) {
  cache_->request(Ip("198.51.100.7"));
  cache_->request(Ip("198.51.100.7"));  // pending: not queued twice
  cache_->request(Ip("10.66.1.1"));
  cache_->request(Ip("100.64.0.1"));
  // Four requests but three lookups, as the repeated one was already pending. An address without
  // any answer counts as finished as well.
  Drain(3);
  HopInfo pub = cache_->get(Ip("198.51.100.7"));
  EXPECT_EQ(pub, (HopInfo{.ip = "198.51.100.7", .name = "ae-5.core1.example.net", .asn = 64500,
                          .asName = "EXAMPLE Example Net, ZZ", .prefix = "198.51.100.0/24",
                          .country = "ZZ", .peers = {64501, 64502}, .scope = "public"}));
  EXPECT_EQ(cache_->get(Ip("10.66.1.1")),
            (HopInfo{.ip = "10.66.1.1", .name = "gw.lab", .scope = "private"}));
  EXPECT_EQ(cache_->get(Ip("100.64.0.1")), (HopInfo{.ip = "100.64.0.1", .scope = "cgnat"}));
  // Only the public address was asked of the AS service.
  std::vector<std::string> txt;
  for (const std::string& q : res_->asked())
    if (q.starts_with("TXT")) txt.push_back(q);
  EXPECT_THAT(txt, testing::UnorderedElementsAre("TXT 7.100.51.198.origin.asn.test",
                                                 "TXT 7.100.51.198.peer.asn.test",
                                                 "TXT AS64500.asn.test"));
  EXPECT_EQ(cache_->get(IpAddr()), HopInfo{});
  // Never requested, so only what follows from the address itself is known.
  EXPECT_EQ(cache_->get(Ip("203.0.113.1")), (HopInfo{.ip = "203.0.113.1", .scope = "public"}));

  // Turning a lookup off hides its data at once.
  cache_->configure(true, false);
  EXPECT_EQ(cache_->get(Ip("198.51.100.7")),
            (HopInfo{.ip = "198.51.100.7", .name = "ae-5.core1.example.net", .scope = "public"}));
  // The AS data is back without a new lookup: turning it off only hid it, and the entry kept it.
  cache_->configure(false, true);
  EXPECT_EQ(cache_->get(Ip("198.51.100.7")).name, "");
  EXPECT_EQ(cache_->get(Ip("198.51.100.7")).asn, 64500);
}

TEST_F(NameCacheTest, FailuresKeepAGoodNameAndOnlyNoSuchNameClearsIt) {
  Context ctx = Context::Background();
  IpAddr ip = Ip("198.51.100.7");
  ASSERT_EQ(cache_->resolveNow(ctx, ip).name, "ae-5.core1.example.net");
  // The steps run in order on one entry, each starting from the name the step before left. That is
  // why "back.example.net" returns between the refused answers: it gives the next one something to
  // clear. The text of 254 letters is one over the 253 a host name may have.
  struct Step {
    Expected<std::vector<std::string>> answer;
    std::string want;
  } steps[] = {
      {Fail(Error("lookup: i/o timeout", kErrLookupTimeout)), "ae-5.core1.example.net"},
      {Fail(kServFail), "ae-5.core1.example.net"},
      {std::vector<std::string>{"new-name.example.net"}, "new-name.example.net"},
      {std::vector<std::string>{"evil\x1b[2J.example.net"}, ""},  // answered, but no host name
      {std::vector<std::string>{"back.example.net"}, "back.example.net"},
      {std::vector<std::string>{std::string(254, 'a')}, ""},
      {std::vector<std::string>{"back.example.net"}, "back.example.net"},
      {Fail(Error("no such host", kErrNoSuchHost)), ""},
  };
  for (Step& s : steps) {
    res_->Ptr("198.51.100.7", s.answer);
    // The clock never moves here; `resolveNow` asks even when the entry is fresh.
    EXPECT_EQ(cache_->resolveNow(ctx, ip).name, s.want);
  }
}

TEST_F(NameCacheTest, AnswersAreKeptForTheirTime) {
  struct Case {
    std::string ip;
    std::chrono::nanoseconds age;
    bool asked_again;
  } cases[] = {
      {"198.51.100.7", 5h, false}, {"198.51.100.7", 6h + 1s, true},  // found: six hours
      {"10.66.1.9", 14min, false}, {"10.66.1.9", 15min + 1s, true},  // nothing found: 15 min
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    // A new cache for each case, so no entry or queued address carries over. `now_` keeps growing
    // across cases, which is harmless as only the age since the lookup matters.
    cache_ = std::make_unique<nameCache>(res_, nullptr, [this] { return now_; }, opts_);
    cache_->configure(true, true);
    (void)cache_->resolveNow(Context::Background(), Ip(c.ip));
    now_ += c.age;
    cache_->request(Ip(c.ip));
    // No workers run, so a request that was due stays in the queue: 5 h gives 0, and 6 h + 1 s
    // gives 1.
    EXPECT_EQ(cache_->queued(), c.asked_again ? 1u : 0u);
  }
}

TEST_F(NameCacheTest, AFailedNameLookupIsRetriedSoon) {
  res_->Ptr("198.51.100.7", Fail(kServFail));
  (void)cache_->resolveNow(Context::Background(), Ip("198.51.100.7"));
  res_->Ptr("198.51.100.7", std::vector<std::string>{"late.example.net"});
  // The AS data was found and would hold for six hours, but the failed name lookup is due after 15
  // minutes. One of the two being due is enough to queue the address.
  now_ += 15min + 1s;
  cache_->request(Ip("198.51.100.7"));
  // Two in total: the `resolveNow` above and the worker's lookup.
  Drain(2);
  EXPECT_EQ(cache_->get(Ip("198.51.100.7")).name, "late.example.net");
}

// A server that answers with more than any real answer holds, or with
// formatting characters: nothing beyond the bounds is kept, and what is
// kept arrives clean.
TEST_F(NameCacheTest, HugeOrBidiAnswersAreDroppedOrCleaned) {
  Context ctx = Context::Background();
  std::string many_peers;
  // 2999 numbers of five digits, each with a space, make 17,994 bytes of peers.
  for (int i = 0; i < 2999; ++i) many_peers += std::to_string(64600 + i) + " ";
  res_->Txt("7.100.51.198.peer.asn.test", {many_peers + "| 198.51.100.0/24 | ZZ"});
  res_->Txt("AS64500.asn.test", {"64500 | ZZ | test | 2001-01-01 | " + std::string(30'000, 'n')});
  HopInfo huge = cache_->resolveNow(ctx, Ip("198.51.100.7"));
  EXPECT_EQ(huge.asn, 64500);
  // A list or name beyond its bound is dropped whole, not cut to size, while the AS number from
  // the good origin record stays.
  EXPECT_THAT(huge.peers, testing::IsEmpty());
  EXPECT_EQ(huge.asName, "");

  // An origin beyond the bounds is no AS data: nothing of it is kept.
  res_->Txt("8.100.51.198.origin.asn.test",
            {"64501 | " + std::string(30'000, 'p') + " | " + std::string(30'000, 'C')});
  // Here the origin record itself is too large, so even its readable number 64501 is not taken
  // over.
  HopInfo dropped = cache_->resolveNow(ctx, Ip("198.51.100.8"));
  EXPECT_EQ(dropped, (HopInfo{.ip = "198.51.100.8", .scope = "public"}));

  res_->Txt("9.100.51.198.origin.asn.test",
            {"64502 | \u202E198.51.100.0/24\x1b\u2066 | ZZ | test | 2001-01-01"});
  // The mark is attached to the second number, which then is no plain number and is left out; the
  // first peer is kept. In the prefix and the AS name such marks are removed and the rest stays.
  res_->Txt("9.100.51.198.peer.asn.test", {"64503 \u202E64504 | 198.51.100.0/24 | ZZ"});
  res_->Txt("AS64502.asn.test",
            {"64502 | ZZ | test | 2001-01-01 | \uFEFFEVIL\u202E-TEN\u2066\u2069\u200F, ZZ"});
  EXPECT_EQ(cache_->resolveNow(ctx, Ip("198.51.100.9")),
            (HopInfo{.ip = "198.51.100.9", .asn = 64502, .asName = "EVIL-TEN, ZZ",
                     .prefix = "198.51.100.0/24", .country = "ZZ", .peers = {64503},
                     .scope = "public"}));
}

class SmallCacheTest : public NameCacheTest {
 protected:
  // Caps small enough to be reached with a few addresses; a batch of one makes it exact which
  // entry is evicted.
  SmallCacheTest()
      : NameCacheTest({.maxEntries = 3, .evictBatch = 1, .maxASNames = 2, .queueRoom = 2,
                       .zone = "asn.test"}) {}
};

// Every address of a hostile server in its own AS, each answer as large as
// the bounds allow: the addresses and the AS names stay within their caps,
// the least recently used going first.
TEST_F(SmallCacheTest, AddressesAndASNamesStayWithinTheirCaps) {
  Context ctx = Context::Background();
  for (int i = 1; i <= 20; ++i) {
    std::string n = std::to_string(i);
    std::string asn = std::to_string(65000 + i);
    res_->Txt(n + ".113.0.203.origin.asn.test", {asn + " | 203.0.113.0/24 | ZZ"});
    res_->Txt("AS" + asn + ".asn.test",
              {asn + " | ZZ | test | 2001-01-01 | " + std::string(kMaxASNameBytes, 'n')});
    HopInfo info = cache_->resolveNow(ctx, Ip("203.0.113." + n));
    EXPECT_EQ(info.asName.size(), kMaxASNameBytes);
    // Reading an address refreshes both its entry and its AS name. In round 3 the names of 65001
    // and 65002 fill the cap, and 65002 goes because 65001 was just read.
    if (i > 1) (void)cache_->get(Ip("203.0.113.1"));  // keeps the first AS name in use
    // Checked in every round, so the caps must hold after each insertion and not just at the end.
    EXPECT_LE(cache_->size(), 3u);
    EXPECT_LE(cache_->asNameCount(), 2u);
  }
  EXPECT_EQ(cache_->get(Ip("203.0.113.1")).asName.size(), kMaxASNameBytes);
  EXPECT_EQ(cache_->get(Ip("203.0.113.20")).asName.size(), kMaxASNameBytes);
  // At the end the addresses .1, .19 and .20 are held, but only two AS names fit: 65001, kept in
  // use, and 65020, the newest. The entry of .19 therefore has its number without a name.
  EXPECT_EQ(cache_->get(Ip("203.0.113.19")).asName, "");  // its AS name went first
}

TEST_F(SmallCacheTest, EvictsTheLeastRecentlyUsed) {
  for (std::string ip : {"10.66.1.1", "10.66.1.2", "10.66.1.3"}) {
    res_->Ptr(ip, std::vector<std::string>{"n" + ip.substr(8) + ".lab"});
    (void)cache_->resolveNow(Context::Background(), Ip(ip));
  }
  (void)cache_->get(Ip("10.66.1.1"));  // a query reads the oldest: it is in use
  // The request creates its entry at once, before any lookup, and that is what evicts. After the
  // read of .1 the order of last use is .2, .3, .1, so .2 goes.
  cache_->request(Ip("10.66.1.4"));    // full: one goes
  EXPECT_EQ(cache_->size(), 3u);
  EXPECT_EQ(cache_->get(Ip("10.66.1.1")).name, "n1.lab");
  // Asking for an unknown address must not create an entry: with the cache full, that would evict
  // .3, which the next line still expects.
  EXPECT_EQ(cache_->get(Ip("10.66.1.2")).name, "");
  EXPECT_EQ(cache_->get(Ip("10.66.1.3")).name, "n3.lab");
}

TEST_F(SmallCacheTest, AFullQueueDropsTheRequestUntilAsked) {
  cache_->request(Ip("10.66.1.1"));
  cache_->request(Ip("198.51.100.7"));
  cache_->request(Ip("10.66.1.2"));  // no room: dropped, not pending
  // Waits for the two addresses that found room in the queue.
  Drain(2);
  EXPECT_EQ(cache_->get(Ip("10.66.1.1")).name, "gw.lab");
  res_->Ptr("10.66.1.2", std::vector<std::string>{"two.lab"});
  // The name is scripted by now, but the dropped request led to no lookup, so nothing is known
  // yet.
  EXPECT_EQ(cache_->get(Ip("10.66.1.2")).name, "");
  // Accepted only because the dropped request did not leave the address marked as pending;
  // otherwise it could never be queued again.
  cache_->request(Ip("10.66.1.2"));
  // The total goes from 2 to 3, served by new workers, as the context of the first Drain has
  // ended.
  Drain(3);
  EXPECT_EQ(cache_->get(Ip("10.66.1.2")).name, "two.lab");
}

}  // namespace
}  // namespace tarnd::core

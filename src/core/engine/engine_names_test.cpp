// The engine's name operations over a scripted resolver: aliases and the
// lookup of typed addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine/engine_test_util.h"
#include "core/engine/errors.h"

namespace tarnd::core {
namespace {

using Aliases = std::map<std::string, std::map<std::string, std::string>>;

// Runs SetAlias and Lookup on an engine whose resolver is a FakeResolver, so the answers come from
// what a test scripted. Each test gets a fresh engine with one target, whose ID is kept in id_ for
// aliases that belong to a target. Functions handed to Async are dropped, so that work never runs
// during a test.
class EngineNames : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.Resolver = resolver_;
    o.Async = [](std::function<void()>) {};
    engine_ = std::move(*Engine::New(o));
    auto t = engine_->AddTarget(AddParams{.Address = "10.66.3.1"});
    ASSERT_TRUE(t);
    id_ = t->ID;
  }
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  std::unique_ptr<Engine> engine_;
  std::string id_;
};

TEST_F(EngineNames, AliasesAreTrimmedCutAndRemoved) {
  // 150 characters are 300 bytes; the expected 100 characters are 200 bytes, so a cut that counted
  // bytes would not match.
  std::string e150;
  for (int i = 0; i < 150; ++i) e150 += "\xc3\xa9";  // é, two bytes each
  std::string e100;
  for (int i = 0; i < 100; ++i) e100 += "\xc3\xa9";
  // The steps build on each other: want is the whole alias map after the step, not just the entry
  // it touched. The third step removes by "fd66::1" what the second stored as "fd66:0:0::1", and
  // the target's map goes with its last alias.
  struct Step {
    std::string target, ip, alias;
    Aliases want;
  } steps[] = {
      {"", "10.66.0.1", "  home router \n", {{"", {{"10.66.0.1", "home router"}}}}},
      {id_, "fd66:0:0::1", e150, {{"", {{"10.66.0.1", "home router"}}}, {id_, {{"fd66::1", e100}}}}},
      {id_, "fd66::1", "   ", {{"", {{"10.66.0.1", "home router"}}}}},
      {"", "10.66.0.1", "", {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.ip + " " + s.alias);
    ASSERT_TRUE(engine_->SetAlias(s.target, s.ip, s.alias));
    EXPECT_EQ(EngineTestPeer::Aliases(*engine_), s.want);
  }
  auto bad = engine_->SetAlias("", "router", "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kErrBadParams));
  EXPECT_EQ(bad.error().message(), "\"router\" is not an IP address");
  // The address is valid here, so the call gets past the address check and fails on the target.
  auto missing = engine_->SetAlias("tnope", "10.66.0.1", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no target tnope");
}

TEST_F(EngineNames, LookupOfTypedAddresses) {
  resolver_->Set("router.test", {*IpAddr::Parse("10.66.0.1"), *IpAddr::Parse("fd66::1")});
  Context ctx = Context::Background();
  auto named = engine_->Lookup(ctx, "router.test home");
  ASSERT_TRUE(named) << named.error().message();
  // Without a prefix the family stays empty and both addresses come back in the scripted order;
  // the word after the host becomes the label.
  EXPECT_EQ(*named, (LookupResult{.addresses = {"10.66.0.1", "fd66::1"}, .name = "router.test",
                                  .family = "", .label = "home"}));
  // The prefix sets family "4" and leaves only the IPv4 address of the two.
  auto v4 = engine_->Lookup(ctx, "ipv4:router.test");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->addresses, std::vector<std::string>{"10.66.0.1"});
  EXPECT_EQ(v4->family, "4");
  auto ip = engine_->Lookup(ctx, "10.66.0.9");
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->addresses, std::vector<std::string>{"10.66.0.9"});
  EXPECT_EQ(ip->name, "");  // the scripted resolver knows no reverse name

  // A well-formed name with no scripted answer fails in resolving, while "a!b" below is refused by
  // the parser, hence the different codes.
  auto nowhere = engine_->Lookup(ctx, "nowhere.test");
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().Is(kErrResolve));
  EXPECT_EQ(nowhere.error().message(), "nowhere.test: no such host");
  auto bad = engine_->Lookup(ctx, "a!b");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kErrBadAddress));
}

}  // namespace
}  // namespace tarnd::core

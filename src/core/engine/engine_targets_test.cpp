/*
 * Checks adding, changing, pausing, resetting, removing, importing and exporting targets, with the
 * clock, the name lookups and the background jobs all controlled by the test. A lookup takes two
 * steps here: Tick queues it, and RunAll runs the queue and returns how many jobs there were.
 * Tests use the gap between the two to edit or remove a target while its lookup is under way. The
 * current destination and the dirty mark are read through EngineTestPeer. Flush clears that mark,
 * so it comes before an operation whose effect on it is checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine/engine.h"
#include "core/engine/engine_test_util.h"
#include "core/engine/errors.h"

namespace tarnd::core {
namespace {

using namespace std::chrono_literals;

const WallTime kT0 = WallTime(std::chrono::seconds(1'750'000'000));

class TargetOps : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.Clock = clock_;
    o.Resolver = resolver_;
    o.Async = jobs_.Async();
    engine_ = std::move(*Engine::New(o));
  }
  // engine_ is declared after jobs_ and so destroyed before it. Clearing the queue here drops
  // leftover jobs while the engine still exists.
  void TearDown() override { jobs_.Clear(); }
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kT0);
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  JobQueue jobs_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(TargetOps, AddStoresTheTypedAddress) {
  struct Case {
    AddParams in;
    const char* address;
    const char* label;
    const char* family;
  };
  // Names are stored in lower case without the final dot, and the text behind them becomes the
  // label. A URL is cut down to its host, an IPv4 address mapped into IPv6 becomes plain IPv4, and
  // only a name keeps its family prefix.
  const Case cases[] = {
      {{.Address = "Mixed.Example.COM. Office uplink"}, "mixed.example.com", "Office uplink", ""},
      {{.Address = "ipv6:Dual.example"}, "ipv6:dual.example", "", "6"},
      {{.Address = "https://www.example.org:8443/status"}, "www.example.org", "", ""},
      {{.Address = "[2001:db8::1]"}, "2001:db8::1", "", "6"},
      {{.Address = "::ffff:192.0.2.1"}, "192.0.2.1", "", "4"},
      {{.Address = "192.0.2.2 ignored", .Label = " given "}, "192.0.2.2", "given", "4"},
  };
  for (const Case& c : cases) {
    Expected<model::Target> t = engine_->AddTarget(c.in);
    ASSERT_TRUE(t) << c.in.Address << ": " << t.error().message();
    EXPECT_EQ(t->Address, c.address);
    EXPECT_EQ(t->Label, c.label);
    EXPECT_EQ(t->Family, c.family);
    EXPECT_EQ(t->ID.size(), 13u);
    EXPECT_EQ(t->Created, kT0);
    // The cases set none of these three fields, so the values are the defaults.
    EXPECT_EQ(t->ConfigID, "default");
    EXPECT_EQ(t->Keep, "keep");
    EXPECT_EQ(t->IntervalMs, 2500);
  }
  Expected<model::Target> forced = engine_->AddTarget(AddParams{.Address = "ipv6:192.0.2.1"});
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().message(), "192.0.2.1 is not an IPv6 address");
  EXPECT_EQ(ErrorCode(forced.error()), "BAD_ADDRESS");
}

TEST_F(TargetOps, AddChecksReferencesAndCleansFields) {
  Expected<model::Target> bad = engine_->AddTarget(AddParams{.Address = "192.0.2.1", .ConfigID = "cnope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no configuration cnope");
  EXPECT_EQ(ErrorCode(bad.error()), "NOT_FOUND");
  // Values out of range are corrected, not refused. The interval is cut to 86,400,000 ms, which is
  // 24 hours; of the hops, 0 and 65 are dropped, the second 5 is merged and the rest sorted.
  Expected<model::Target> t = engine_->AddTarget(AddParams{.Address = "192.0.2.1",
                                                           .IntervalMs = 999'999'999,
                                                           .Keep = "whatever",
                                                           .Alerts = {"a000000000001", "a000000000002"},
                                                           .DirectHops = {5, 0, 3, 5, 65, 1}});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->IntervalMs, 86'400'000);
  EXPECT_EQ(t->Keep, "keep");
  EXPECT_TRUE(t->Alerts.empty()) << "no such alerts exist";
  EXPECT_EQ(t->DirectHops, (std::vector<int64_t>{1, 3, 5}));
  // The add with the unknown configuration left no target behind.
  EXPECT_TRUE(engine_->Targets().size() == 1);
}

TEST_F(TargetOps, ImportReportsLinesAndExportRoundTrips) {
  ImportResult r = engine_->ImportTargets(
      "# my list\r\n\r\n1.1.1.1\r\nbad!host\n; note\nExample.NET. edge box\n", AddParams{.IntervalMs = 5000});
  ASSERT_EQ(r.Added.size(), 2u);
  EXPECT_EQ(r.Added[0].IntervalMs, 5000);
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0].Line, 4);
  EXPECT_EQ(r.Errors[0].Text, "bad!host");
  EXPECT_EQ(r.Errors[0].Error, "\"bad!host\" is not a valid host name or IP address");
  std::string exported = engine_->ExportTargets();
  EXPECT_EQ(exported, "1.1.1.1\nexample.net edge box\n");
  // The import goes into the same engine, where both addresses already exist: duplicates are added
  // as further targets.
  ImportResult again = engine_->ImportTargets(exported, {});
  ASSERT_EQ(again.Added.size(), 2u);
  EXPECT_EQ(again.Added[1].Label, "edge box");
}

TEST_F(TargetOps, RemovePauseResetAndUpdate) {
  auto a = engine_->AddTarget(AddParams{.Address = "192.0.2.1"});
  auto b = engine_->AddTarget(AddParams{.Address = "192.0.2.2"});
  ASSERT_TRUE(a && b);
  Engine& e = *engine_;
  // Clear the dirty mark by saving (no folder: nothing written).
  e.Flush();
  EXPECT_EQ(e.RemoveTargets({"tffffffffffff"}, false), 0);
  EXPECT_FALSE(EngineTestPeer::Dirty(e)) << "nothing removed, nothing to save";
  // Three IDs give one change: the repeated one is already paused and the last one is unknown.
  EXPECT_EQ(e.PauseTargets({a->ID, a->ID, "tnope"}, true), 1);
  EXPECT_EQ(e.PauseTargets({a->ID}, true), 0);
  EXPECT_EQ(e.Targets()[0].State, "paused");

  model::Target upd = *b;
  // Turns a literal address into a name. No queued job is run in this test, so the target has no
  // destination afterwards.
  upd.Address = "ipv4:unresolved.example";
  // The cleared time must be ignored and the empty configuration must keep the old one.
  upd.Created = WallTime{};
  upd.ConfigID = "";
  Expected<model::Target> u = e.UpdateTarget(upd);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->Address, "ipv4:unresolved.example");
  EXPECT_EQ(u->Family, "4");
  EXPECT_EQ(u->Created, kT0);
  EXPECT_EQ(u->ConfigID, "default");
  EXPECT_EQ(u->ResolvedIP, "");
  EXPECT_FALSE(EngineTestPeer::Dst(e, b->ID).valid());
  upd.ID = "tnope";
  EXPECT_EQ(e.UpdateTarget(upd).error().message(), "no target tnope");

  clock_->Advance(1h);
  ASSERT_TRUE(e.ResetTarget(a->ID));
  // A reset counts as a new start, so the creation time moves to the current clock.
  EXPECT_EQ(e.Targets()[0].Created, kT0 + 1h);
  EXPECT_EQ(e.ResetTarget("tnope").error().message(), "no target tnope");

  ASSERT_TRUE(e.SetSettings("{}"));
  // The engine has no data folder, so purge has nothing to delete on disk; the repeated ID counts
  // once.
  EXPECT_EQ(e.RemoveTargets({a->ID, b->ID, a->ID}, true), 2);
  EXPECT_TRUE(e.Targets().empty());
}

TEST_F(TargetOps, NameResolutionRetriesKeepsAndFollows) {
  Engine& e = *engine_;
  IpAddr one = *IpAddr::Parse("192.0.2.10");
  IpAddr two = *IpAddr::Parse("192.0.2.20");
  auto follow = e.AddTarget(AddParams{.Address = "moving.example", .FollowIP = true});
  auto fixed = e.AddTarget(AddParams{.Address = "fixed.example"});
  ASSERT_TRUE(follow && fixed);

  // Not resolvable yet: the state is "error" after the try, retried in 30 s.
  e.Tick(clock_->Now());
  EXPECT_EQ(jobs_.RunAll(), 2u);
  EXPECT_EQ(e.Targets()[0].State, "error");
  EXPECT_EQ(e.Targets()[0].Error, "moving.example: no such host");
  // The later time is only passed in, and the clock itself stays. One second short of the retry,
  // no job may be queued.
  e.Tick(clock_->Now() + 29s);
  EXPECT_EQ(jobs_.RunAll(), 0u);

  resolver_->Set("moving.example", {one});
  // With several answers the first one is used.
  resolver_->Set("fixed.example", {one, two});
  clock_->Advance(30s);
  e.Tick(clock_->Now());
  EXPECT_EQ(jobs_.RunAll(), 2u);
  EXPECT_EQ(EngineTestPeer::Dst(e, follow->ID), one);
  EXPECT_EQ(EngineTestPeer::Dst(e, fixed->ID), one);
  EXPECT_EQ(e.Targets()[0].ResolvedIP, "192.0.2.10");
  EXPECT_EQ(e.Targets()[0].State, "ok");

  // Only the follower is checked again, after 5 minutes.
  clock_->Advance(4min);
  e.Tick(clock_->Now());
  EXPECT_EQ(jobs_.RunAll(), 0u);
  // An empty answer stands for "no such host".
  resolver_->Set("moving.example", {});
  clock_->Advance(1min);
  e.Tick(clock_->Now());
  EXPECT_EQ(jobs_.RunAll(), 1u);
  EXPECT_EQ(EngineTestPeer::Dst(e, follow->ID), one) << "keeps tracing its old address";
  EXPECT_EQ(e.Targets()[0].Error, "moving.example: no such host");

  // The old address now comes second. A follower stays with it as long as it is among the answers,
  // so a changed order does not count as a move.
  resolver_->Set("moving.example", {two, one});
  clock_->Advance(5min);
  e.Tick(clock_->Now());
  EXPECT_EQ(jobs_.RunAll(), 1u);
  EXPECT_EQ(EngineTestPeer::Dst(e, follow->ID), one) << "still among the answers";

  resolver_->Set("moving.example", {two});
  clock_->Advance(5min);
  e.Tick(clock_->Now());
  EXPECT_EQ(jobs_.RunAll(), 1u);
  EXPECT_EQ(EngineTestPeer::Dst(e, follow->ID), two);
  EXPECT_EQ(e.Targets()[0].ResolvedIP, "192.0.2.20");
  auto comments = e.Comments(follow->ID, {}, {});
  ASSERT_TRUE(comments);
  // Just the real move left a comment; the failed check and the reordered answer did not.
  ASSERT_EQ(comments->size(), 1u);
  EXPECT_EQ((*comments)[0].Text, "IP address changed: 192.0.2.10 → 192.0.2.20");
  EXPECT_TRUE((*comments)[0].Auto);

  // A target removed while its lookup runs is left alone.
  clock_->Advance(5min);
  e.Tick(clock_->Now());
  EXPECT_EQ(e.RemoveTargets({follow->ID}, false), 1);
  // The job was queued before the removal and still runs; it has to cope with a target that is
  // gone.
  EXPECT_EQ(jobs_.RunAll(), 1u);
}

// An answer must be applied only if the target still has the address that was asked for. Otherwise
// a late lookup would put the old name's address on the edited target.
TEST_F(TargetOps, LookupOfAnAddressNoLongerInUseIsDropped) {
  IpAddr old_ip = *IpAddr::Parse("192.0.2.10");
  IpAddr moved_ip = *IpAddr::Parse("192.0.2.99");
  struct Case {
    const char* edit_to;     // the address typed while the lookup runs
    const char* resolved;    // the target's resolvedIp after the stale answer
    bool looks_up_again;     // the new address is a name: the next tick asks for it
  };
  const Case cases[] = {
      {"other.example", "", true},
      {"ipv6:moving.example", "", true},  // same name, other family
      {"198.51.100.7", "198.51.100.7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edit_to);
    // Set again for each case, as the one before left the name pointing to the moved address.
    resolver_->Set("moving.example", {old_ip});
    Expected<model::Target> t = engine_->AddTarget(AddParams{.Address = "moving.example", .FollowIP = true});
    ASSERT_TRUE(t);
    engine_->Tick(clock_->Now());
    ASSERT_EQ(jobs_.RunAll(), 1u);
    // A follow check is running when the user edits the address.
    resolver_->Set("moving.example", {moved_ip});
    clock_->Advance(5min);
    // Queues the follow check without running it, so the edit below happens while it is pending.
    engine_->Tick(clock_->Now());
    model::Target edited = *engine_->GetTarget(t->ID);
    edited.Address = c.edit_to;
    // With the family cleared, the typed address alone decides it, which the case with the ipv6
    // prefix needs.
    edited.Family = "";
    ASSERT_TRUE(engine_->UpdateTarget(edited));
    // Clears the mark left by the edit, so that the check for a clean state below sees the effect
    // of the stale answer alone.
    engine_->Flush();
    ASSERT_EQ(jobs_.RunAll(), 1u);

    model::Target now = *engine_->GetTarget(t->ID);
    EXPECT_EQ(now.ResolvedIP, c.resolved);
    EXPECT_EQ(now.ResolveError, "");
    EXPECT_NE(EngineTestPeer::Dst(*engine_, t->ID), moved_ip);
    EXPECT_TRUE(engine_->Comments(t->ID, {}, {})->empty()) << "no false address change";
    EXPECT_FALSE(EngineTestPeer::Dirty(*engine_)) << "nothing to save";
    // The clock has not moved since the edit, so this also shows that a new name is looked up
    // without waiting.
    engine_->Tick(clock_->Now());
    EXPECT_EQ(jobs_.RunAll(), c.looks_up_again ? 1u : 0u);
    // Without this the target would add its own lookups to the job counts of the next case.
    EXPECT_EQ(engine_->RemoveTargets({t->ID}, false), 1);
  }
}

TEST_F(TargetOps, LookupsThatChangeNothingLeaveTheStateClean) {
  Engine& e = *engine_;
  IpAddr one = *IpAddr::Parse("192.0.2.10");
  auto t = e.AddTarget(AddParams{.Address = "steady.example", .FollowIP = true});
  ASSERT_TRUE(t);
  struct Step {
    std::vector<IpAddr> answer;  // empty: no such host
    bool dirty;
  };
  // The steps build on each other, so their order matters: whether an answer is news depends on
  // the one before it. An address listed twice in one answer is no change either.
  const Step steps[] = {
      {{}, true},          // the first failure is news
      {{}, false},         // the same failure again is not
      {{one}, true},       // resolved
      {{one}, false},      // the follow check confirms it
      {{one, one}, false},
      {{}, true},          // the name stops resolving: the error is saved
      {{}, false},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    e.Flush();
    ASSERT_FALSE(EngineTestPeer::Dirty(e));
    resolver_->Set("steady.example", steps[i].answer);
    // Five minutes cover both the 30 s retry after a failed first lookup and the follow check of a
    // resolved name, so each step runs exactly one job.
    clock_->Advance(5min);
    e.Tick(clock_->Now());
    ASSERT_EQ(jobs_.RunAll(), 1u);
    EXPECT_EQ(EngineTestPeer::Dirty(e), steps[i].dirty);
  }
}

TEST_F(TargetOps, ResolutionIsNotHandedOutTwice) {
  auto t = engine_->AddTarget(AddParams{.Address = "slow.example"});
  ASSERT_TRUE(t);
  engine_->Tick(kT0);
  // By 40 s the 30 s retry time has passed, but the first lookup is still in the queue and no
  // second one may join it.
  engine_->Tick(kT0 + 40s);
  EXPECT_EQ(jobs_.RunAll(), 1u);
}

}  // namespace
}  // namespace tarnd::core

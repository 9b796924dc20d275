// Summaries over a real engine whose probes a scripted prober answers: the
// rows of one hop shared by several targets, destination rows, members
// without probes, and the member changes of the "summary" action.
#include <gtest/gtest.h>

#include "core/engine/engine.h"
#include "core/engine/engine_test_util.h"
#include "core/history/history_query.h"
#include "core/summaries/summary_action.h"
#include "core/testing/fake_prober.h"

namespace tarnd::core {
namespace {

using namespace std::chrono_literals;

// A whole second: Run moves the clock from here in steps of 100 ms, so UnixMillis(now) % 1000 is 0
// on each tenth step and ticks come once a second.
const WallTime kT0 = FromUnixMillis(1'768'046'400'000);

IpAddr A(const char* s) { return *IpAddr::Parse(s); }

// Two routers, then the destination; every fourth probe to the second
// router goes unanswered.
struct Rig {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kT0);
  // The prober is given a pointer to this list, so it is declared before the engine and outlives
  // it: members are destroyed in reverse order.
  std::vector<probe::Request> sent;
  int hop2Probes = 0;
  std::unique_ptr<Engine> e;

  Rig() {
    Options o;
    o.Clock = clock;
    o.Resolver = std::make_shared<FakeResolver>();
    o.Async = [](std::function<void()>) {};
    auto made = Engine::New(o);
    EXPECT_TRUE(made);
    e = std::move(*made);
    EngineTestPeer::SetProber(*e, std::make_unique<testing::RecordingProber>(&sent));
  }

  probe::Result Answer(const probe::Request& q, WallTime now) {
    probe::Result r;
    r.Tag = q.Tag;
    r.TTL = q.TTL;
    r.Sent = now;
    // Made from the TTL, not measured: 3 ms for hop 1, 4 ms for hop 2, 5 ms for a destination at
    // hop 3.
    r.RTT = std::chrono::microseconds(2000 + 1000 * q.TTL);
    // The counter is shared by all targets and moves for TTL 2 alone, since the left side is
    // tested first. Its values 0, 4, 8 and so on give a timeout: one in four is lost.
    if (q.TTL == 2 && hop2Probes++ % 4 == 0) {
      r.Kind = std::string(probe::kKindTimeout);
    } else if (q.TTL <= 2) {
      r.Kind = std::string(probe::kKindTTL);
      r.From = q.TTL == 1 ? A("10.66.0.1") : A("10.66.0.2");
    } else {
      r.Kind = std::string(probe::kKindReply);
      r.From = q.Dst;
    }
    return r;
  }

  void Run(std::chrono::milliseconds d) {
    for (auto end = clock->Now() + d; clock->Now() < end; clock->Advance(100ms)) {
      WallTime now = clock->Now();
      // The probes of a step are answered before the clock moves, and clearing the list keeps them
      // from being answered again in the next step. A run of 60 s makes 600 steps and 60 ticks.
      e->Step(now);
      for (const probe::Request& q : sent) e->HandleResult(Answer(q, now));
      sent.clear();
      if (UnixMillis(now) % 1000 == 0) e->Tick(now);
    }
  }

  std::string Add(const char* address, const char* label = "") {
    // One round a second, so a run of n seconds gives about n rounds. A failed add is reported
    // here and yields an empty id.
    auto t = e->AddTarget(AddParams{.Address = address, .Label = label, .IntervalMs = 1000});
    EXPECT_TRUE(t) << t.error().message();
    return t ? t->ID : "";
  }
};

TEST(EngineSummaries, RowsOfAHopSharedBySeveralTargets) {
  Rig rig;
  const std::string office = rig.Add("192.0.2.1", "Office");
  const std::string shop = rig.Add("192.0.2.5");
  const std::string paused = rig.Add("192.0.2.9", "Spare");
  const std::string gone = rig.Add("192.0.2.11");
  rig.Run(60s);
  ASSERT_EQ(rig.e->PauseTargets({paused}, true), 1);

  model::Summary s;
  s.Name = "Uplink";
  // A target may appear with several TTLs; TTL 0 stands for its destination. The last member is
  // saved while its target exists and loses it afterwards, so SummaryGet does not find it in
  // targets_ and passes over it: five rows, in member order.
  s.Members = std::vector<model::SummaryMember>{
      {office, 2}, {shop, 2}, {office, 0}, {shop, 7}, {paused, 2}, {gone, 1}};
  auto saved = rig.e->SaveSummary(s);
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_EQ(rig.e->RemoveTargets({gone}, false), 1);

  auto rows = rig.e->SummaryGet(saved->ID, Focus{.Seconds = 60});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 5u) << "the removed target's member is skipped";
  struct Want {
    std::string target;
    int64_t ttl;
    std::string name, state, ip;
    // Whether the hop has probes in the window. The paused target does, because its rounds from
    // before the pause lie within the 60 s asked for.
    bool counted;
  } want[] = {
      {office, 2, "Office · hop 2", "crit", "10.66.0.2", true},  // a quarter lost
      {shop, 2, "192.0.2.5 · hop 2", "crit", "10.66.0.2", true},
      {office, 0, "Office", "ok", "192.0.2.1", true},
      {shop, 7, "192.0.2.5 · hop 7", "ok", "", false},  // never probed: no fault shown
      {paused, 2, "Spare · hop 2", "paused", "10.66.0.2", true},
  };
  for (size_t i = 0; i < rows->size(); ++i) {
    const model::SummaryRow& r = (*rows)[i];
    SCOPED_TRACE(r.Name);
    EXPECT_EQ(r.Target, want[i].target);
    EXPECT_EQ(r.TTL, want[i].ttl);
    EXPECT_EQ(r.Name, want[i].name);
    EXPECT_EQ(r.State, want[i].state);
    EXPECT_EQ(r.Hop.IP, want[i].ip);
    EXPECT_EQ(r.Hop.Count > 0, want[i].counted);
  }
  for (size_t i : {0, 1}) {
    const model::Hop& hop2 = (*rows)[i].Hop;
    // The run has room for about 60 rounds. The average is exact because each answer from hop 2
    // takes the same time, 2000 + 1000 * 2 microseconds = 4 ms.
    EXPECT_GE(hop2.Count, 55) << i;
    EXPECT_NEAR(hop2.PL, 25, 1) << i;
    EXPECT_EQ(hop2.Avg, 4) << i;
  }
  EXPECT_TRUE((*rows)[2].Hop.Dst);
  EXPECT_EQ((*rows)[2].Hop.Alias, "Office");
  EXPECT_EQ((*rows)[2].Hop.PL, 0);

  // "all" lists every target's destination in the engine's order.
  auto all = rig.e->SummaryGet("all", Focus{});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Name, "Office");
  EXPECT_EQ((*all)[2].State, "paused");
  EXPECT_EQ(rig.e->SummaryGet("snope", Focus{}).error().message(), "no summary snope");
}

TEST(EngineSummaries, MembersChangeOnlyWhenTheyMust) {
  Rig rig;
  const std::string t = rig.Add("192.0.2.1");
  auto s = rig.e->SaveSummary(model::Summary{.Name = "Watch"});
  ASSERT_TRUE(s);
  auto members = [&] {
    for (const model::Summary& x : rig.e->Summaries()) {
      if (x.ID == s->ID) return x.Members.value_or(std::vector<model::SummaryMember>{});
    }
    return std::vector<model::SummaryMember>{};
  };
  model::Action add{.Type = "summary", .Summary = s->ID};
  model::Action remove{.Type = "summary", .Summary = s->ID, .Remove = true};
  // The steps build on each other. A member is the pair of target and TTL, so TTL 3 and TTL 0 are
  // two members: the count goes 1, 1, 2, 1, 1 and {t, 0} remains. The reply is the same whether or
  // not the list changed.
  struct Step {
    const model::Action* action;
    int64_t ttl;
    std::string result;
    size_t members;
  } steps[] = {
      {&add, 3, "added to summary", 1},
      {&add, 3, "added to summary", 1},  // already there: no change, no error
      {&add, 0, "added to summary", 2},
      {&remove, 3, "removed from summary", 1},
      {&remove, 3, "removed from summary", 1},  // already gone
  };
  for (const Step& st : steps) {
    auto r = runSummaryAction(*rig.e, *st.action, t, st.ttl);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, st.result);
    EXPECT_EQ(members().size(), st.members);
  }
  EXPECT_EQ(members(), (std::vector<model::SummaryMember>{{t, 0}}));
  // A member of an unknown target is taken as it is.
  EXPECT_TRUE(rig.e->SummaryMember(s->ID, "tnope", 0, true));
  EXPECT_EQ(members().size(), 2u);

  model::Action toAll{.Type = "summary", .Summary = "all"};
  EXPECT_EQ(runSummaryAction(*rig.e, toAll, t, 0).error().message(),
            "the All Targets summary always lists every target");
  model::Action toNone{.Type = "summary", .Summary = "snope"};
  EXPECT_EQ(runSummaryAction(*rig.e, toNone, t, 0).error().message(), "no summary snope");

  EXPECT_EQ(rig.e->DeleteSummary("all").error().message(),
            "the All Targets summary cannot be deleted");
  ASSERT_TRUE(rig.e->DeleteSummary(s->ID));
  // The id is gone after the first delete; the one summary still counted below is "all", which
  // refused to go.
  EXPECT_EQ(rig.e->DeleteSummary(s->ID).error().message(), "no summary " + s->ID);
  EXPECT_EQ(rig.e->Summaries().size(), 1u);
}

}  // namespace
}  // namespace tarnd::core

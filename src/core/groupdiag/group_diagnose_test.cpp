#include "core/groupdiag/group_diagnose.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/groupdiag/shared_path.h"
#include "core/text/text_test_util.h"

namespace tarnd::core {
namespace {

namespace m = model;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::MustZone;
using testing::Utc;

// "10.0.0.1" or "203.0.113.1/64500": a hop's address and AS; "" is a hop
// that never answers.
groupRoute Route(std::vector<std::string> hops) {
  groupRoute r{.rounds = 100};
  for (size_t i = 0; i < hops.size(); ++i) {
    if (hops[i].empty()) continue;
    std::string ip = hops[i];
    int64_t asn = 0;
    if (size_t slash = ip.find('/'); slash != std::string::npos) {
      asn = std::stoll(ip.substr(slash + 1));
      ip = ip.substr(0, slash);
    }
    r.hops.push_back({.ttl = static_cast<int>(i + 1), .ip = *IpAddr::Parse(ip), .asn = asn,
                      .asName = asn ? "NET-" + std::to_string(asn) : ""});
  }
  return r;
}

// Functions, not constants: the time parser needs the zone tables, which
// are not set up before main.
WallTime From() { return Utc("2026-12-01 21:00:00"); }
WallTime To() { return Utc("2026-12-01 22:00:00"); }

WallTime At(int minute) { return From() + std::chrono::minutes(minute); }

groupMember Clean(std::string id, groupRoute r) {
  groupMember mb{.id = id, .label = id + ".example"};
  mb.diag.Verdict = m::kVerdictClean;
  mb.diag.Confidence = m::kConfidenceHigh;
  mb.diag.Headline = "No path problem.";
  mb.diag.Incidents = std::vector<m::Incident>{};
  mb.diag.Dest.PL = 0.2;
  mb.routes.push_back(std::move(r));
  return mb;
}

// A member whose own diagnosis blames the segment (from, to] of its main
// route, with loss between the two minutes.
groupMember Lossy(std::string id, groupRoute r, std::string verdict, int from, int to, int startMin,
                  int endMin) {
  groupMember mb = Clean(std::move(id), std::move(r));
  mb.diag.Verdict = verdict;
  mb.diag.Headline = "Packets were lost.";
  mb.diag.NextSteps = std::vector<std::string>{"Contact the operator."};
  mb.diag.Dest.PL = 12.5;
  auto ipAt = [&](int ttl) -> std::string {
    std::optional<groupHop> h = hopAt(mb, ttl);
    return h ? h->ip.ToString() : "";
  };
  mb.diag.Suspect = m::Segment{.FromTTL = from, .ToTTL = to, .FromIP = ipAt(from), .ToIP = ipAt(to),
                               .Owner = verdict == "isp" ? "Your ISP (AS64500 NET-64500)" : "The destination server"};
  mb.diag.Incidents = std::vector<m::Incident>{
      {.Start = At(startMin), .End = At(endMin), .PL = 30, .Count = 60, .Kind = std::string(m::kIncidentLoss)}};
  return mb;
}

// A home router, the ISP's CGNAT hop, two ISP core routers, then paths
// that part at hop 5.
groupRoute Path(int dest) {
  std::string as = "/" + std::to_string(64600 + dest);
  return Route({"192.168.1.1", "100.64.0.1", "203.0.113.1/64500", "203.0.113.2/64500",
                "198.51.100." + std::to_string(dest) + as, "198.51.100." + std::to_string(100 + dest) + as});
}

groupInput Group(std::vector<groupMember> members) {
  return groupInput{.members = std::move(members), .from = From(), .to = To(), .zone = MustZone("UTC")};
}

TEST(GroupDiagnosis, LossInASharedSegmentIsBlamedOnce) {
  groupInput in = Group({Lossy("a", Path(1), "isp", 2, 3, 10, 40), Lossy("b", Path(2), "isp", 2, 3, 12, 38),
                         Lossy("c", Path(3), "isp", 2, 3, 9, 41), Clean("d", Route({"192.168.1.1", "10.9.9.9"}))});
  m::GroupDiagnosis g = diagnoseGroup(in);
  EXPECT_EQ(g.Verdict, "shared");
  EXPECT_THAT(g.Showing, ElementsAre("a", "b", "c"));
  EXPECT_THAT(g.NotShowing, ElementsAre("d"));
  ASSERT_TRUE(g.Suspect);
  EXPECT_EQ(g.Suspect->ToTTL, 3);
  EXPECT_EQ(g.Headline,
            "3 of 4 destinations lost packets from hop 3 (203.0.113.1, AS64500 NET-64500) between 21:09:00 and "
            "21:41:00: the problem is inside your ISP's network, not at the destinations.");
  EXPECT_THAT(g.Evidence.back(), HasSubstr("d.example does not cross hop 3"));
  EXPECT_THAT(g.NextSteps.front(), HasSubstr("Contact your ISP with the report: 3 destinations"));
  EXPECT_TRUE(g.Targets[0].Shared);
  EXPECT_FALSE(g.Targets[3].Shared);
  EXPECT_EQ(g.Confidence, "high");
}

TEST(GroupDiagnosis, OneBadDestinationBeyondACleanSharedPath) {
  groupInput in = Group({Clean("a", Path(1)), Clean("b", Path(2)), Lossy("c", Path(3), "destination", 5, 6, 10, 40)});
  m::GroupDiagnosis g = diagnoseGroup(in);
  EXPECT_EQ(g.Verdict, "separate");
  EXPECT_THAT(g.Showing, ElementsAre("c"));
  EXPECT_THAT(g.NotShowing, ElementsAre("a", "b"));
  EXPECT_FALSE(g.Suspect);
  EXPECT_EQ(g.Headline,
            "Only c.example lost packets; the 2 other destinations share hops 1\u20134 with it and stayed clean, "
            "so the problem is beyond your ISP, on the part of the path only it uses (the destination server).");
  EXPECT_THAT(g.NextSteps, ElementsAre("For c.example: Contact the operator."));
}

TEST(GroupDiagnosis, TwoUnrelatedFaultsStaySeparate) {
  // Same time, but one starts in the ISP and one at a destination; and two
  // faults at the same router an hour apart are not one problem either.
  for (bool sameHopOtherTime : {false, true}) {
    SCOPED_TRACE(sameHopOtherTime);
    groupInput in = sameHopOtherTime
                        ? Group({Lossy("a", Path(1), "isp", 2, 3, 0, 5), Lossy("b", Path(2), "isp", 2, 3, 50, 55),
                                 Clean("c", Path(3))})
                        : Group({Lossy("a", Path(1), "isp", 2, 3, 10, 40),
                                 Lossy("b", Path(2), "destination", 5, 6, 10, 40), Clean("c", Path(3))});
    m::GroupDiagnosis g = diagnoseGroup(in);
    EXPECT_EQ(g.Verdict, "separate");
    EXPECT_THAT(g.Showing, ElementsAre("a", "b"));
    EXPECT_THAT(g.Headline, HasSubstr("2 of 3 destinations had problems of their own"));
  }
}

TEST(GroupDiagnosis, SharedRoutersAtShiftedTTLs) {
  // b's path has one hop more before the ISP, so the same core router is
  // its hop 4; the ISP's load balancer answers from another address of the
  // same network at c's hop 3.
  groupRoute shifted = Route({"192.168.1.1", "192.168.0.1", "100.64.0.1", "203.0.113.1/64500", "203.0.113.2/64500",
                              "198.51.100.9/64509"});
  groupRoute balanced = Route({"192.168.1.1", "100.64.0.1", "203.0.113.77/64500", "203.0.113.2/64500",
                               "198.51.100.8/64508"});
  groupInput in = Group({Lossy("a", Path(1), "isp", 2, 3, 10, 40), Lossy("b", shifted, "isp", 3, 4, 10, 40),
                         Lossy("c", balanced, "isp", 2, 3, 10, 40)});
  m::GroupDiagnosis g = diagnoseGroup(in);
  EXPECT_EQ(g.Verdict, "shared");
  EXPECT_THAT(g.Showing, ElementsAre("a", "b", "c"));
  EXPECT_THAT(g.Headline, HasSubstr("All 3 destinations lost packets from hop 3 (203.0.113.1"));

  // The AS alone does not make two paths one: routes that meet only inside
  // a large network share nothing before it.
  groupMember far = Clean("x", Route({"10.1.1.1", "10.2.2.2", "203.0.113.50/64500"}));
  EXPECT_EQ(sharedDepth(far, in.members[0]), 0);
  EXPECT_EQ(sharedDepth(in.members[0], in.members[2]), 4);
  EXPECT_EQ(sharedDepth(in.members[0], in.members[1]), 4);
}

TEST(GroupDiagnosis, ACleanCrosserHintsAtARateLimitOrTheReturnPath) {
  groupInput in = Group({Lossy("a", Path(1), "isp", 2, 3, 10, 40), Lossy("b", Path(2), "isp", 2, 3, 10, 40),
                         Clean("c", Path(3))});
  m::GroupDiagnosis g = diagnoseGroup(in);
  EXPECT_EQ(g.Verdict, "shared");
  EXPECT_THAT(g.NotShowing, ElementsAre("c"));
  ASSERT_EQ(g.Gaps.size(), 1u);
  EXPECT_THAT(g.Gaps[0], HasSubstr("c.example crossed hop 3 (203.0.113.1, AS64500 NET-64500) at the same time"));
  EXPECT_THAT(g.Gaps[0], HasSubstr("return path"));
  EXPECT_EQ(g.Confidence, "medium");

  // One destination alone losing packets from a router the others cross
  // cleanly is the same hint.
  in = Group({Lossy("a", Path(1), "isp", 2, 3, 10, 40), Clean("b", Path(2)), Clean("c", Path(3))});
  g = diagnoseGroup(in);
  EXPECT_EQ(g.Verdict, "separate");
  EXPECT_THAT(g.Headline, HasSubstr("the 2 other destinations cross that router and stayed clean"));
  ASSERT_EQ(g.Gaps.size(), 1u);
}

TEST(GroupDiagnosis, CleanAndInsufficientGroups) {
  groupMember few = Clean("f", Path(4));
  few.diag.Verdict = m::kVerdictInsufficient;

  m::GroupDiagnosis g = diagnoseGroup(Group({Clean("a", Path(1)), Clean("b", Path(2)), few}));
  EXPECT_EQ(g.Verdict, "clean");
  EXPECT_EQ(g.Headline,
            "None of the 2 destinations showed a path problem between 21:00:00 and 22:00:00; they share "
            "hops 1\u20134 of the path.");
  EXPECT_THAT(g.NotShowing, ElementsAre("a", "b"));
  ASSERT_EQ(g.Gaps.size(), 1u);
  EXPECT_EQ(g.Gaps[0], "f.example had too few rounds for a verdict of its own and is left out.");
  EXPECT_EQ(g.Confidence, "medium");
  EXPECT_EQ(g.Targets.size(), 3u);

  g = diagnoseGroup(Group({Lossy("a", Path(1), "isp", 2, 3, 10, 40), few}));
  EXPECT_EQ(g.Verdict, "insufficient");
  EXPECT_THAT(g.Showing, IsEmpty());
  EXPECT_EQ(g.Confidence, "low");
}

}  // namespace
}  // namespace tarnd::core

/*
 * Pins the built-in profile table, its lookup and JSON form, and the rating rules down to the
 * wording of the reasons. The rating cases fetch built-in profiles by id, so a changed threshold
 * can show up there as well as in the list and JSON tests. Hops are filled by hand with just the
 * fields that rate() reads.
 */
#include "core/stats/quality.h"

#include <gtest/gtest.h>

namespace tarnd::core {
namespace {

TEST(QualityProfiles, BuiltInListAndLookup) {
  auto list = QualityProfiles();
  ASSERT_EQ(list.size(), 5u);
  const char* ids[] = {"voip", "video", "gaming", "remote", "web"};
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].id, ids[i]);
  EXPECT_EQ(list[2], (QualityProfile{"gaming", "Gaming", 80, 150, 15, 30, 1, 3}));
  EXPECT_EQ(list[4], (QualityProfile{"web", "Web and email", 400, 1000, 100, 200, 2, 5}));

  // Lookup folds case but does not trim: "web " with its trailing blank is unknown and falls back
  // to voip, as "" and "ftp" do.
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {{"video", "video"}, {"GAMING", "gaming"}, {"Remote", "remote"},
               {"", "voip"},       {"ftp", "voip"},      {"web ", "voip"}};
  for (const Case& c : cases) EXPECT_EQ(LookupQualityProfile(c.id).id, c.want) << c.id;
}

TEST(QualityProfiles, Json) {
  model::JsonWriter w;
  w.BeginArray();
  // WriteJson emits no separators, so the commas between the objects have to come from the writer.
  for (const QualityProfile& p : QualityProfiles()) WriteJson(w, p);
  w.EndArray();
  EXPECT_EQ(w.str(),
            R"([{"id":"voip","name":"VoIP","fairRtt":300,"poorRtt":400,"fairJitter":30,)"
            R"("poorJitter":50,"fairLoss":1,"poorLoss":3},)"
            R"({"id":"video","name":"Video call","fairRtt":300,"poorRtt":500,"fairJitter":30,)"
            R"("poorJitter":60,"fairLoss":1,"poorLoss":5},)"
            R"({"id":"gaming","name":"Gaming","fairRtt":80,"poorRtt":150,"fairJitter":15,)"
            R"("poorJitter":30,"fairLoss":1,"poorLoss":3},)"
            R"({"id":"remote","name":"Remote desktop","fairRtt":150,"poorRtt":300,)"
            R"("fairJitter":30,"poorJitter":60,"fairLoss":1,"poorLoss":3},)"
            R"({"id":"web","name":"Web and email","fairRtt":400,"poorRtt":1000,)"
            R"("fairJitter":100,"poorJitter":200,"fairLoss":2,"poorLoss":5}])");
  // A made-up profile covers what the built-in ones lack: fractions, zero thresholds and a "<" in
  // the name, which must come out escaped.
  model::JsonWriter one;
  WriteJson(one, QualityProfile{"x", "a<b", 12.5, 0, 0, 0, 0.25, 0});
  EXPECT_EQ(one.str(), R"({"id":"x","name":"a\u003cb","fairRtt":12.5,"poorRtt":0,"fairJitter":0,)"
                       R"("poorJitter":0,"fairLoss":0.25,"poorLoss":0})");
}

// rate() uses count and lost only to tell whether anything was probed and answered. The loss it
// grades is pl, set independently here, so a case can pair 0.99% with no lost probe.
model::Hop Measured(int64_t count, int64_t lost, double p50, double jitter, double pl) {
  model::Hop h;
  h.Count = count;
  h.Lost = lost;
  h.P50 = p50;
  h.Jitter = jitter;
  h.PL = pl;
  return h;
}

TEST(QualityRate, AgainstProfile) {
  // Several cases sit right at a limit. Gaming jitter of 29.96 is graded before rounding, so it is
  // only fair although the reason prints it as 30 against a poor limit of 30. Remote at 149.9 ms
  // and 0.99% stays just under 150 and 1, hence good with no reasons.
  struct Case {
    const char* profile;
    model::Hop hop;
    const char* rating;
    std::vector<std::string> reasons;
  } cases[] = {
      {"voip", Measured(0, 0, 0, 0, 0), "", {}},
      {"voip", Measured(100, 0, 20, 2, 0), "good", {}},
      {"voip", Measured(100, 0, 350, 10, 0), "fair", {"latency 350 ms ≥ 300 ms (fair for VoIP)"}},
      {"voip",
       Measured(100, 3, 350, 10, 3),
       "poor",
       {"latency 350 ms ≥ 300 ms (fair for VoIP)", "loss 3% ≥ 3% (poor for VoIP)"}},
      // Thresholds are inclusive; values are written by trimFloat.
      {"gaming",
       Measured(100, 1, 80, 29.96, 1),
       "fair",
       {"latency 80 ms ≥ 80 ms (fair for Gaming)", "jitter 30 ms ≥ 15 ms (fair for Gaming)",
        "loss 1% ≥ 1% (fair for Gaming)"}},
      {"web",
       Measured(100, 0, 1200.4, 250, 0.5),
       "poor",
       {"latency 1200 ms ≥ 1000 ms (poor for Web and email)",
        "jitter 250 ms ≥ 200 ms (poor for Web and email)"}},
      // Nothing answered: only the loss is judged, not the zero latency.
      {"voip", Measured(10, 10, 0, 0, 100), "poor", {"loss 100% ≥ 3% (poor for VoIP)"}},
      {"remote", Measured(50, 0, 149.9, 0, 0.99), "good", {}},
  };
  for (const Case& c : cases) {
    QualityRating r = rate(LookupQualityProfile(c.profile), c.hop);
    // Cases have no name, so the profile and median identify the failing one.
    EXPECT_EQ(r.rating, c.rating) << c.profile << " p50 " << c.hop.P50;
    EXPECT_EQ(r.reasons, c.reasons) << c.profile << " p50 " << c.hop.P50;
  }
}

TEST(QualityRate, TrimFloat) {
  // 9.96 is below 10, so it takes the one-decimal path and still ends as "10", while 9.94 gives
  // "9.9". 0.05 goes up to "0.1" because the nearest double lies slightly above it.
  struct Case {
    double x;
    const char* want;
  } cases[] = {{2.0, "2"},           {2.5, "2.5"},  {12.7, "13"},  {0, "0"},
               {9.96, "10"},         {9.94, "9.9"}, {0.05, "0.1"}, {10, "10"},
               {1234567, "1234567"}, {0.33, "0.3"}};
  for (const Case& c : cases) EXPECT_EQ(trimFloat(c.x), c.want) << c.x;
}

}  // namespace
}  // namespace tarnd::core

// The summary methods and the event list through a real RPC server and a
// real engine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/service_test_util.h"

namespace tarnd::service {
namespace {

using Json = nlohmann::ordered_json;

class SummaryMethods : public MethodsFixture {};

TEST_F(SummaryMethods, SaveByOverlayListGetDelete) {
  const std::string t1 = Add({{"address", "192.0.2.1"}, {"label", "Office"}});
  const std::string t2 = Add({{"address", "192.0.2.2"}});
  // Of these five entries, two come back from the save, in the order sent: t1 at ttl 3 and t2
  // without a ttl. The repeated t1, the unknown "tnope" and t2 at ttl 300 drop out, and the save
  // still succeeds.
  const Json members = Json::array({{{"target", t1}, {"ttl", 3}},
                                    {{"target", t2}},
                                    {{"target", t1}, {"ttl", 3}},
                                    {{"target", "tnope"}},
                                    {{"target", t2}, {"ttl", 300}}});
  Json saved = Result("summaries.save", {{"name", " Uplink "}, {"members", members}});
  const std::string id = saved["id"];
  EXPECT_EQ(id.size(), 13u);
  EXPECT_EQ(id[0], 's');
  EXPECT_EQ(saved["name"], "Uplink");
  EXPECT_EQ(saved["members"], Json::parse(R"([{"target":")" + t1 + R"(","ttl":3},{"target":")" + t2 +
                                          R"("}])"));

  // Only the name changes; the members stay as stored.
  Json renamed = Result("summaries.save", {{"id", id}, {"name", "Uplink 2"}});
  EXPECT_EQ(renamed["members"], saved["members"]);
  // Renaming "all" keeps its generated members.
  Result("summaries.save", {{"id", "all"}, {"name", "Everything"}});
  // The summary with id "all" comes first and the saved one second; the length is asserted because
  // the checks below index into the list.
  Json list = Result("summaries.list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "Everything");
  // Two targets were added, so two members are expected although the request for "all" sent none.
  EXPECT_EQ(list[0]["members"].size(), 2u);
  EXPECT_EQ(list[1], renamed);

  Json rows = Result("summary.get", {{"id", id}, {"focus", {{"seconds", 60}}}});
  ASSERT_EQ(rows.size(), 2u);
  // A row is named by its target's label, with the hop added when the member has a ttl; a target
  // without a label shows its address.
  EXPECT_EQ(rows[0]["name"], "Office · hop 3");
  EXPECT_EQ(rows[0]["state"], "ok");  // not probed yet: no fault shown
  EXPECT_EQ(rows[1]["name"], "192.0.2.2");
  EXPECT_EQ(rows[1]["state"], "ok");

  EXPECT_EQ(Result("summaries.delete", {{"id", id}}), Json::parse(R"({"ok":true})"));
  // The one left is "all".
  EXPECT_EQ(Result("summaries.list").size(), 1u);
}

TEST_F(SummaryMethods, EventsOfAnEngineWithoutAlertsAreAnEmptyList) {
  EXPECT_EQ(Result("alerts.events"), Json::array());
  EXPECT_EQ(Result("alerts.events", {{"after", "2026-01-01T00:00:00Z"}, {"limit", 5}}),
            Json::array());
}

}  // namespace
}  // namespace tarnd::service

// The state word of a hop measured on its own.
#include "core/summaries/summary_rows.h"

#include <gtest/gtest.h>

namespace tarnd::core {
namespace {

TEST(SummaryRows, HopState) {
  struct Case {
    int64_t count, lost;
    double pl, avg;
    std::string want;
  } cases[] = {
      {0, 0, 0, 0, "ok"},  // no probe in the window: no fault shown
      {10, 10, 100, 0, "down"},
      {10, 1, 10, 20, "crit"},   // 10 % loss
      {100, 1, 1, 20, "warn"},   // any loss
      {10, 0, 0, 500, "crit"},   // average at the critical limit
      {10, 0, 0, 200, "warn"},   // average at the warning limit
      {10, 0, 0, 199.9, "ok"},
  };
  for (const Case& c : cases) {
    model::Hop h;
    h.Count = c.count;
    h.Lost = c.lost;
    h.PL = c.pl;
    h.Avg = c.avg;
    EXPECT_EQ(hopState(h, 200, 500), c.want) << c.count << "/" << c.lost << " " << c.avg;
  }
}

}  // namespace
}  // namespace tarnd::core

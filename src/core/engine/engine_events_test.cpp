// The engine's event log: what an earlier run logged is listed after a
// restart, and an engine without a data folder writes no file.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/engine/engine.h"
#include "core/engine/engine_test_util.h"
#include "model/codec.h"

namespace tarnd::core {
namespace {

TEST(EngineEvents, AnEarlierRunsEventsAreListedAfterARestart) {
  TempDir dir;
  model::AlertEvent ev{.T = FromUnixMillis(1'768'046'400'000),
                       .Alert = "Down",
                       .AlertID = "a0123456789ab",
                       .Target = "t0123456789ab",
                       .State = "cleared",
                       .Message = "192.0.2.1: cleared after 2 min"};
  std::ofstream(dir.path() + "/alert-events.ndjson") << model::ToJson(ev) << "\n";
  Options o;
  o.Dir = dir.path();
  o.Resolver = std::make_shared<FakeResolver>();
  o.Async = [](std::function<void()>) {};
  auto e = Engine::New(o);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ((*e)->AlertEvents({}, 0), std::vector<model::AlertEvent>{ev});
  (*e)->Close();
}

}  // namespace
}  // namespace tarnd::core

#include "engine/serve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "rpc/server.h"

namespace tarnd::engine {
namespace {

// What Setup hands the engine (a copy of the server's log function) must stay
// usable after Serve returned and its caller let go of the logger: an engine
// that did not stop in time logs while the process exits.
TEST(Serve, LogOutlivesTheCallersLogger) {
  static std::ostringstream out;  // standard error's stand-in lives as long
  auto logger = std::make_shared<Logger>(&out);
  LogFunc engine_log;
  App app;
  app.Name = "test engine";
  app.Setup = [&](const Context&, rpc::Server& server, Mode) -> Expected<Cleanup> {
    engine_log = server.Log;
    return Fail("no engine here");
  };
  EXPECT_EQ(Serve(logger, Mode::kChild, Context::Background(), nullptr, app), 1);
  logger.reset();
  ASSERT_TRUE(engine_log);
  engine_log(LogLevel::kWarn, "the engine did not stop within 10 s");
  EXPECT_THAT(out.str(), testing::HasSubstr(" setup: no engine here\n"));
  EXPECT_THAT(out.str(), testing::HasSubstr(" [warn] the engine did not stop within 10 s\n"));
}

}  // namespace
}  // namespace tarnd::engine

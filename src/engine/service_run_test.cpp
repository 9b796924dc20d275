#include "engine/service_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarnd::engine {
namespace {

using namespace std::chrono_literals;

TEST(ServiceRun, WatcherChecksUntilItRetiresOrTheServiceEnds) {
  {  // Retires on the third check, once, and stops checking.
    Context ctx = Context::Background().WithCancel();
    int checks = 0, retired = 0;
    WatchApp(ctx, 1ms, 1ms, [&] { return ++checks == 3; }, [&] { ++retired; });
    EXPECT_EQ(checks, 3);
    EXPECT_EQ(retired, 1);
  }
  {  // The end of the service ends the watcher before its first check.
    Context ctx = Context::Background().WithCancel();
    std::atomic<int> checks = 0;
    std::thread t([&] { WatchApp(ctx, 1h, 1h, [&] { return ++checks > 0; }, [] {}); });
    ctx.Cancel();
    t.join();
    EXPECT_EQ(checks, 0);
  }
}

TEST(ServiceRun, NoClientIsConnectedBeforeTheServerExists) {
  AppReports r = MakeAppReports("/nonexistent/app.json", "/nonexistent/token", [](auto) {});
  EXPECT_FALSE(r.connected());
}

}  // namespace
}  // namespace tarnd::engine

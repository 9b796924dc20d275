#include "engine/shutdown.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "engine/cli_stream.h"

namespace tarnd::engine {
namespace {

TEST(Shutdown, LaterSignalVerdicts) {
  struct Case {
    int first, now;
    bool exit_now;
    std::string line;
  } cases[] = {
      {SIGINT, SIGINT, true, "interrupt again: exiting without finishing the cleanup"},
      {SIGINT, SIGTERM, true, "terminated after interrupt: exiting without finishing the cleanup"},
      {SIGHUP, SIGHUP, false,
       "hangup again: the terminal's second hang-up, not a second request; the cleanup goes on"},
      {SIGTERM, SIGHUP, false,
       "hangup after terminated: a hang-up never cuts the cleanup short (a closing terminal "
       "sends two); the cleanup goes on"},
      {SIGHUP, SIGINT, true, "interrupt after hangup: exiting without finishing the cleanup"},
  };
  for (const auto& c : cases) {
    auto v = LaterSignal(c.first, c.now);
    EXPECT_EQ(v.exit_now, c.exit_now);
    EXPECT_EQ(v.line, c.line);
  }
}

TEST(Shutdown, FirstSignalCancelsAndLogsHangupsKeepGoing) {
  std::mutex mu;
  std::vector<std::string> lines;
  auto [ctx, stop] = WithShutdownSignals(Context::Background(), [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  ASSERT_FALSE(ctx.Done());
  raise(SIGTERM);
  ASSERT_TRUE(ctx.WaitFor(std::chrono::seconds(10)));
  raise(SIGHUP);  // must not end the process
  raise(SIGPIPE); // caught and ignored
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(mu);
      if (lines.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop();
  stop();
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "terminated: stopping (releasing everything the engine holds)");
  EXPECT_EQ(lines[1].rfind("hangup after terminated: a hang-up never", 0), 0u);
}

TEST(Shutdown, BrokenPipeCancelsAndTurnsSuccessIntoFailure) {
  Context ctx;
  auto sig = CLISignals::Start(Context::Background(), &ctx);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  CliOutput out(p[1], sig);
  EXPECT_FALSE(out.Write("hello\n"));  // EPIPE, not death by SIGPIPE
  EXPECT_TRUE(sig->BrokenPipe());
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(sig->Code(0), 1);
  EXPECT_EQ(sig->Code(3), 3);
  sig->Release();
  close(p[1]);
}

// A second Ctrl-C while the command is still cleaning up ends the process at
// once with exit code 1; a hang-up in between does not.
TEST(ShutdownDeathTest, SecondInterruptDuringCleanupExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Context ctx;
        auto sig = CLISignals::Start(Context::Background(), &ctx);
        raise(SIGINT);
        if (!ctx.WaitFor(std::chrono::seconds(10))) std::_Exit(3);
        raise(SIGHUP);
        raise(SIGINT);
        // The cleanup that never finishes; bounded so a fault cannot hang.
        std::this_thread::sleep_for(std::chrono::seconds(20));
        std::_Exit(4);
      },
      testing::ExitedWithCode(1), "");
}

// std::cout routed through the wrapper: writes reach the descriptor at once,
// and a reader that went away shows as a failed stream, a cancelled context
// and exit code 1.
TEST(Shutdown, StreamWrapperReportsBrokenPipe) {
  Context ctx;
  auto sig = CLISignals::Start(Context::Background(), &ctx);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  CliStreamBuf buf(CliOutput(p[1], sig));
  std::ostream out(&buf);
  out << "line one\n" << 42 << '\n';
  char got[64] = {};
  ASSERT_EQ(read(p[0], got, sizeof got), 12);
  EXPECT_STREQ(got, "line one\n42\n");
  EXPECT_FALSE(ctx.Done());
  close(p[0]);
  out << "lost\n";
  EXPECT_FALSE(out.good());
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(sig->Code(0), 1);
  sig->Release();
  close(p[1]);
}

}  // namespace
}  // namespace tarnd::engine

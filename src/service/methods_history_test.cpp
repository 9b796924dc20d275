// The history methods over rounds that a running engine recorded through
// its own loop, with a prober that answers every probe at once along a
// five-hop path.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <thread>

#include "core/engine/engine.h"
#include "core/engine/engine_test_util.h"
#include "model/json_time.h"
#include "probe/prober.h"
#include "rpc/server.h"
#include "service/methods.h"
#include "tests/support/rpc_client.h"

namespace tarnd::service {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The TTL from which PathProber answers as the destination, and so the route length the tests
// expect.
constexpr int kHops = 5;
// The least number of rounds SetUp waits for. At one round per 1000 ms and 100 ms per step, this
// takes about 300 steps.
constexpr int kRounds = 30;
// A fixed start for the fake clock, so that windows can be placed exactly before, at or after the
// first round.
const WallTime kT0 = WallTime(std::chrono::seconds(1'750'000'000));

// Answers inside Send by pushing a finished result to the engine's queue, so no socket or waiting
// is involved. TTLs 1 to 4 yield a TTL result from 10.66.0.<ttl>; TTL 5 and above yield a reply
// from the requested destination.
class PathProber final : public probe::Prober {
 public:
  PathProber(std::shared_ptr<probe::ResultQueue> results, std::shared_ptr<core::FakeClock> clock)
      : results_(std::move(results)), clock_(std::move(clock)) {}
  probe::Caps Caps() const override {
    probe::Caps c;
    c.ICMP = true;
    return c;
  }
  Expected<void> Close() override { return {}; }
  Expected<void> Send(const probe::Request& req) override {
    probe::Result r;
    // The tag is copied back so that the result can be matched to its request.
    r.Tag = req.Tag;
    r.TTL = req.TTL;
    // The send time comes from the engine's fake clock; the real time would put the results far
    // from the engine's rounds.
    r.Sent = clock_->Now();
    const bool dst = req.TTL >= kHops;
    r.Kind = std::string(dst ? probe::kKindReply : probe::kKindTTL);
    r.From = dst ? req.Dst : *IpAddr::Parse("10.66.0." + std::to_string(req.TTL));
    // A made-up time of 1 ms per hop, so TTL 3 takes 3 ms; the clock need not move for it.
    r.RTT = std::chrono::milliseconds(req.TTL);
    (void)results_->Push(r);
    return {};
  }

 private:
  std::shared_ptr<probe::ResultQueue> results_;
  std::shared_ptr<core::FakeClock> clock_;
};

// Runs a real engine on a fake clock until enough rounds are recorded, then serves it over a
// socket pair to a client. After SetUp the clock stands still, so the tests query a fixed history.
class HistoryMethodsTest : public ::testing::Test {
 public:
  void SetUp() override {
    core::Options o;
    o.Clock = clock;
    o.Resolver = std::make_shared<core::FakeResolver>();
    o.Async = jobs.Async();
    // The prober gets the queue the engine supplies and the fixture's clock, which ties its
    // results to the engine's time.
    o.NewProber = [this](bool, std::shared_ptr<probe::ResultQueue> q, LogFunc,
                         std::chrono::nanoseconds) -> Expected<std::unique_ptr<probe::Prober>> {
      return std::unique_ptr<probe::Prober>(new PathProber(q, clock));
    };
    auto e = core::Engine::New(std::move(o));
    ASSERT_TRUE(e) << e.error().message();
    engine = std::move(*e);
    core::AddParams add;
    add.Address = "10.66.9.9";
    add.Label = "lab server";
    add.IntervalMs = 1000;
    Expected<model::Target> t = engine->AddTarget(add);
    ASSERT_TRUE(t);
    target = t->ID;
    ASSERT_TRUE(engine->Start(ctx));
    // The clock moves in steps of 100 ms, each followed by a pass of the
    // loop (woken by an unchanged update), until the rounds are recorded.
    for (int step = 0; Recorded() < kRounds; ++step) {
      // The limit is 1500 steps, or 150 s of fake time, about five times what 30 rounds need, so a
      // stalled engine fails the test instead of hanging it.
      ASSERT_LT(step, kRounds * 50) << "rounds recorded: " << Recorded();
      clock->Advance(100ms);
      // The count must be read before the update. Read afterwards, it might already include the
      // pass the update caused, and the wait below would then look for one that need not come.
      const uint64_t before = core::EngineTestPeer::Steps(*engine);
      ASSERT_TRUE(engine->UpdateTarget(*t));
      for (int spin = 0; core::EngineTestPeer::Steps(*engine) <= before; ++spin) {
        // With sleeps of 100 µs this allows at least 10 s of real time for one pass.
        ASSERT_LT(spin, 100000);
        std::this_thread::sleep_for(100us);
      }
    }
    // The methods are registered before the serving thread starts, so the first request already
    // finds them.
    Register(srv, *engine);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int fd = sv[0];
    // The server's end is closed by the callback given to ServeConn; the other end goes to the
    // client.
    serve = std::thread([this, fd] { srv.ServeConn(fd, fd, [fd] { ::close(fd); }, true); });
    client.emplace(sv[1], sv[1], true);
  }

  // The order matters: the client goes first so that its connection can end, then the thread
  // serving it is joined, and only then is the engine stopped. The checks for a joinable thread
  // and a non-null engine cover a SetUp that failed halfway.
  void TearDown() override {
    client.reset();
    if (serve.joinable()) serve.join();
    ctx.Cancel();
    if (engine) {
      EXPECT_TRUE(engine->Wait(30s));
    }
  }

  // Reads the target's sample count from the engine's public state; 0 when the target is not
  // listed.
  int64_t Recorded() {
    for (const model::TargetState& ts : engine->Targets()) {
      if (ts.ID == target) return ts.Samples;
    }
    return 0;
  }

  Json Call(std::string_view method, const Json& params) { return client->Call(method, params); }

  // Members are destroyed in reverse order: the client and server go before the engine their
  // handlers refer to, and the engine before the job queue it was given.
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>(kT0);
  core::JobQueue jobs;
  Context ctx = Context::Background().WithCancel();
  std::unique_ptr<core::Engine> engine;
  std::string target;
  rpc::Server srv;
  std::thread serve;
  std::optional<test::RpcClient> client;
};

TEST_F(HistoryMethodsTest, QueriesAnswerFromTheRecordedRounds) {
  const int64_t now_ms = UnixMillis(clock->Now());
  const std::string from_digits = std::to_string(UnixMillis(kT0));
  // One millisecond past the clock, so that a round stamped exactly now lies before the end of the
  // window.
  const std::string to_text = model::FormatTime(clock->Now() + 1ms, model::TimeZone::kUTC);

  Json trace = Call("trace.get", {{"target", target}, {"focus", {{"seconds", 600}}}});
  ASSERT_TRUE(trace.contains("result")) << trace.dump();
  const Json& tr = trace["result"];
  EXPECT_EQ(tr["target"], target);
  // A lower bound, since SetUp stops at the first count that reaches kRounds, not necessarily at
  // that number.
  EXPECT_GE(tr["sampleCount"].get<int64_t>(), kRounds);
  // Entry 0 is TTL 1, so the last of the five entries is the destination.
  ASSERT_EQ(tr["route"].size(), size_t(kHops)) << tr.dump();
  EXPECT_EQ(tr["route"][0]["ip"], "10.66.0.1");
  EXPECT_EQ(tr["route"][kHops - 1]["ip"], "10.66.9.9");

  // "from" as a digit string and "to" as RFC 3339 text.
  Json tl = Call("timeline.get", {{"target", target},
                                  {"ttl", 0},
                                  {"from", from_digits},
                                  {"to", to_text},
                                  {"points", 10}});
  ASSERT_TRUE(tl.contains("result")) << tl.dump();
  ASSERT_EQ(tl["result"].size(), 10u);
  // The ten points divide the window between them, so their counts together must cover the
  // recorded rounds.
  int64_t counted = 0;
  for (const Json& p : tl["result"]) counted += p["count"].get<int64_t>();
  EXPECT_GE(counted, kRounds);

  Json samples = Call("samples.get", {{"target", target}, {"from", UnixMillis(kT0)}, {"to", to_text}});
  ASSERT_TRUE(samples.contains("result")) << samples.dump();
  // An exact match is possible because the clock no longer moves, so no further round comes due
  // between the two reads.
  EXPECT_EQ(samples["result"].size(), size_t(Recorded()));

  // A null "from" and an empty "to" must both be accepted as times not given.
  Json changes = Call("routes.changes", {{"target", target}, {"from", nullptr}, {"to", ""}});
  ASSERT_TRUE(changes.contains("result")) << changes.dump();
  EXPECT_TRUE(changes["result"].is_array());

  Json at = Call("routes.at", {{"target", target}, {"t", now_ms}});
  ASSERT_TRUE(at.contains("result")) << at.dump();
  ASSERT_EQ(at["result"].size(), size_t(kHops));
  // The destination hop carries the target's label as its alias.
  EXPECT_EQ(at["result"][kHops - 1]["alias"], "lab server");
  // Eight days before the first round no route is known: an empty list.
  Json before = Call("routes.at", {{"target", target}, {"t", UnixMillis(kT0 - 24h * 8)}});
  EXPECT_EQ(before["result"], Json::array());
}

// Equal ends make an empty range, which is a parameter error even for a known target. For an
// unknown target all five methods must give the same code and message.
TEST_F(HistoryMethodsTest, Errors) {
  const Json empty_range = Call("timeline.get", {{"target", target}, {"from", 5000}, {"to", 5000}});
  EXPECT_EQ(empty_range["error"],
            Json::parse(R"({"code":"BAD_PARAMS","message":"the time range is empty"})"));
  for (const char* method :
       {"trace.get", "timeline.get", "samples.get", "routes.changes", "routes.at"}) {
    Json r = Call(method, {{"target", "tnope"}});
    EXPECT_EQ(r["error"], Json::parse(R"({"code":"NOT_FOUND","message":"no target tnope"})"))
        << method;
  }
}

// "diagnose" over windows too short or too early for an analysis gives
// "insufficient" with the reason; bad windows and targets are errors.
TEST_F(HistoryMethodsTest, DiagnoseEarlyVerdicts) {
  const int64_t now_ms = UnixMillis(clock->Now());
  struct Case {
    int64_t from, to;
    std::string headline;  // a part of it
  };
  // The first window is the hour that ends where recording begins, so it holds no rounds. The
  // second covers the last 10 s, about ten rounds at one per second, which is too few for a
  // verdict.
  for (const Case& c : std::vector<Case>{
           {UnixMillis(kT0) - 3'600'000, UnixMillis(kT0), "No measurements of lab server"},
           {now_ms - 10'000, now_ms + 1, "rounds of lab server (10.66.9.9) so far: too few"},
       }) {
    Json r = Call("diagnose",
                  {{"target", target}, {"from", c.from}, {"to", c.to}, {"profile", "gaming"}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    const Json& dg = r["result"];
    EXPECT_EQ(dg["verdict"], "insufficient");
    EXPECT_EQ(dg["confidence"], "low");
    // Only a part of the headline is compared, so the number of rounds in it is not pinned down.
    EXPECT_NE(dg["headline"].get<std::string>().find(c.headline), std::string::npos)
        << dg["headline"];
    EXPECT_EQ(dg["profile"], "gaming");
    EXPECT_EQ(dg["target"], target);
  }
  EXPECT_EQ(Call("diagnose", {{"target", target}, {"from", 5000}, {"to", 5000}})["error"],
            Json::parse(R"({"code":"BAD_PARAMS","message":"the time range is empty"})"));
  EXPECT_EQ(Call("diagnose", {{"target", "tnope"}})["error"],
            Json::parse(R"({"code":"NOT_FOUND","message":"no target tnope"})"));
}

}  // namespace
}  // namespace tarnd::service

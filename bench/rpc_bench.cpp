// Round trips over the Unix socket with 1, 8 and 64 concurrent authenticated
// clients, each sending its next request when the previous answer has
// arrived: "hello" (the server alone), and "trace.get" of the last hour of a
// target probed every second through a 15-hop path (the method table over a
// memory-only engine whose rounds were recorded through its own loop, with
// a prober that answers every probe at once). Reports requests per second
// and the p50 and p99 latency of one round trip in microseconds, and the CPU
// time (server and clients together) per request. And a stream of events to
// the app's own connection, for the cost of sending one event.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/engine.h"
#include "core/engine/engine_test_util.h"
#include "ipc/listen.h"
#include "ipc/peer.h"
#include "probe/prober.h"
#include "rpc/server.h"
#include "service/methods.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kToken[] = "bench-token-0123456789abcdef0123456789abcdef0123456789abcdef01";

// User and system CPU time of the whole process (server and clients).
double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int Dial(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

// Sends one line and reads one answer line.
void RoundTrip(int fd, const std::string& line, std::string& buf) {
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    std::abort();
  }
  buf.clear();
  char chunk[4096];
  while (buf.empty() || buf.back() != '\n') {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) std::abort();
    buf.append(chunk, static_cast<size_t>(n));
  }
}

struct Fixture {
  std::string dir, path;
  tarnd::rpc::Server srv;
  std::unique_ptr<tarnd::ipc::UnixListener> listener;
  std::thread serve;

  Fixture() {
    char tmpl[] = "/tmp/rpc-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/b.sock";
    srv.Token = [] { return std::string(kToken); };
    srv.PeerPID = tarnd::ipc::PeerPID;
    srv.Info = [] {
      return nlohmann::ordered_json{{"name", "Tarnlight engine"}, {"version", "1.0.0"},
                                    {"os", "linux"},   {"arch", "amd64"},
                                    {"mode", "service"}, {"pid", ::getpid()},
                                    {"privileged", false}};
    };
    listener = std::move(*tarnd::ipc::Listen(path));
    serve = std::thread([this] { srv.Serve(*listener); });
  }
  ~Fixture() {
    listener->Close();
    serve.join();
    std::filesystem::remove_all(dir);
  }
};

// Runs `per_client` round trips of `line` on each of `clients` connections
// at once and reports the figures.
void RunClients(benchmark::State& state, Fixture& fx, const std::string& line, int per_client) {
  const int clients = static_cast<int>(state.range(0));
  std::vector<int> fds;
  std::string buf;
  for (int i = 0; i < clients; ++i) {
    fds.push_back(Dial(fx.path));
    RoundTrip(fds.back(), std::string(R"({"id":0,"method":"auth","params":{"token":")") + kToken +
                              "\"}}\n",
              buf);
  }
  std::vector<std::vector<double>> lat(clients);
  double seconds = 0;
  int64_t total = 0;
  size_t answer_bytes = 0;
  const double cpu_start = CpuSeconds();
  for (auto _ : state) {
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        std::string b;
        for (int i = 0; i < per_client; ++i) {
          auto t0 = Clock::now();
          RoundTrip(fds[c], line, b);
          lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        if (c == 0) answer_bytes = b.size();
      });
    }
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    total += int64_t(clients) * per_client;
  }
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  state.counters["req_per_s"] = double(total) / seconds;
  // Less sensitive to other load on the machine than the wall-clock rate.
  state.counters["cpu_us_per_req"] = (CpuSeconds() - cpu_start) * 1e6 / double(total);
  state.counters["p50_us"] = all[all.size() / 2];
  state.counters["p99_us"] = all[all.size() * 99 / 100];
  state.counters["answer_bytes"] = double(answer_bytes);
  for (int fd : fds) ::close(fd);
}

void BM_Hello(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  Fixture fx;
  RunClients(state, fx, R"({"id":1,"method":"hello"})" "\n", std::max(1000, 40000 / clients));
}
BENCHMARK(BM_Hello)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ----------------------------------------------------------------- trace.get

constexpr int kHops = 15;                // the destination answers at TTL 15
constexpr int kRounds = 3600;            // an hour of one-second rounds
const tarnd::WallTime kStart = tarnd::WallTime(std::chrono::seconds(1'750'000'000));

// A path of 14 routers and the destination that answers every probe at
// once: the result is queued while Send runs.
class PathProber final : public tarnd::probe::Prober {
 public:
  PathProber(std::shared_ptr<tarnd::probe::ResultQueue> results,
             std::shared_ptr<tarnd::core::FakeClock> clock)
      : results_(std::move(results)), clock_(std::move(clock)) {}
  tarnd::probe::Caps Caps() const override {
    tarnd::probe::Caps c;
    c.ICMP = true;
    return c;
  }
  tarnd::Expected<void> Close() override { return {}; }
  tarnd::Expected<void> Send(const tarnd::probe::Request& req) override {
    tarnd::probe::Result r;
    r.Tag = req.Tag;
    r.TTL = req.TTL;
    r.Sent = clock_->Now();
    const bool dst = req.TTL >= kHops;
    r.Kind = std::string(dst ? tarnd::probe::kKindReply : tarnd::probe::kKindTTL);
    r.From = dst ? req.Dst : *tarnd::IpAddr::Parse("10.66.0." + std::to_string(req.TTL));
    // 1 to 2 ms more per hop, varying from round to round.
    r.RTT = std::chrono::microseconds(req.TTL * 1000 + int((req.Tag * 7919) % 1000));
    if (results_->Push(r) != tarnd::probe::PushStatus::kPushed) std::abort();
    return {};
  }

 private:
  std::shared_ptr<tarnd::probe::ResultQueue> results_;
  std::shared_ptr<tarnd::core::FakeClock> clock_;
};

// The method table over an engine that recorded an hour of rounds of one
// target through its own loop. Built once and shared by the three runs.
struct EngineFixture {
  std::shared_ptr<tarnd::core::FakeClock> clock =
      std::make_shared<tarnd::core::FakeClock>(kStart);
  tarnd::Context ctx = tarnd::Context::Background().WithCancel();
  std::unique_ptr<tarnd::core::Engine> engine;
  std::string target;
  std::unique_ptr<Fixture> server;

  EngineFixture() {
    tarnd::core::Options o;
    o.Clock = clock;
    o.Resolver = std::make_shared<tarnd::core::FakeResolver>();
    o.Async = [](std::function<void()>) {};
    o.NewProber = [this](bool, std::shared_ptr<tarnd::probe::ResultQueue> q, tarnd::LogFunc,
                         std::chrono::nanoseconds)
        -> tarnd::Expected<std::unique_ptr<tarnd::probe::Prober>> {
      return std::unique_ptr<tarnd::probe::Prober>(new PathProber(q, clock));
    };
    engine = std::move(*tarnd::core::Engine::New(std::move(o)));
    tarnd::core::AddParams add;
    add.Address = "10.66.9.9";
    add.IntervalMs = 1000;
    auto t = engine->AddTarget(add);
    if (!t) std::abort();
    target = t->ID;
    if (!engine->Start(ctx)) std::abort();
    // The clock moves in steps of 100 ms; after each step the loop is woken
    // (an unchanged update) and the step waits for its next pass. A pass
    // that read the clock just before the step only delays the probes that
    // became due to the next step.
    const int max_steps = kRounds * 20;
    for (int step = 0; RecordedRounds() < kRounds; ++step) {
      if (step > max_steps) {
        std::fprintf(stderr, "only %lld rounds were recorded\n", (long long)RecordedRounds());
        std::abort();
      }
      clock->Advance(std::chrono::milliseconds(100));
      const uint64_t before = tarnd::core::EngineTestPeer::Steps(*engine);
      if (!engine->UpdateTarget(*t)) std::abort();
      while (tarnd::core::EngineTestPeer::Steps(*engine) <= before) std::this_thread::yield();
    }
    server = std::make_unique<Fixture>();
    tarnd::service::Register(server->srv, *engine);
  }
  ~EngineFixture() {
    server.reset();
    ctx.Cancel();
    engine->Wait(std::chrono::seconds(30));
  }

  int64_t RecordedRounds() {
    for (const auto& ts : engine->Targets()) {
      if (ts.ID == target) return ts.Samples;
    }
    return 0;
  }
};

EngineFixture& SharedEngine() {
  static EngineFixture* fx = new EngineFixture();  // kept until the process ends
  return *fx;
}

void BM_TraceGet(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  EngineFixture& fx = SharedEngine();
  const std::string line = R"({"id":1,"method":"trace.get","params":{"target":")" + fx.target +
                           R"(","focus":{"seconds":3600}}})" "\n";
  RunClients(state, *fx.server, line, std::max(20, 2000 / clients));
  state.counters["rounds"] = double(fx.RecordedRounds());
}
BENCHMARK(BM_TraceGet)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// -------------------------------------------------------------------- events

// "sample"-sized events to the app's own connection (one end of a socket
// pair, drained by a reader thread standing in for the app): `burst` events
// every millisecond for a second, as the engine emits them while it takes
// results in batches. Reports the CPU time of the whole process (the
// broadcasting thread, the server's writer and the reader) per event, and
// how many reads the app needed per event.
void BM_EventStream(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  tarnd::rpc::Server srv;
  std::thread serve([&] { srv.ServeConn(sv[0], sv[0], nullptr, true); });
  while (srv.Clients() == 0) std::this_thread::yield();

  std::atomic<int64_t> received{0}, reads{0};
  std::thread reader([&] {
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(sv[1], buf, sizeof buf);
      if (n <= 0) return;
      reads.fetch_add(1, std::memory_order_relaxed);
      received.fetch_add(std::count(buf, buf + n, '\n'), std::memory_order_relaxed);
    }
  });
  std::string payload = R"({"target":"t-0123456789","seq":123456,"hops":[)";
  for (int h = 1; h <= 8; ++h) {
    if (h > 1) payload += ',';
    payload += R"({"ttl":)" + std::to_string(h) + R"(,"ip":"10.66.0.)" + std::to_string(h) +
               R"(","rtt":)" + std::to_string(h * 3) + ".25}";
  }
  payload += "]}";

  int64_t sent = 0;
  const double cpu_start = CpuSeconds();
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int ms = 0; ms < 1000; ++ms) {
      for (int b = 0; b < burst; ++b) srv.BroadcastJson("sample", payload);
      sent += burst;
      std::this_thread::sleep_until(start + std::chrono::milliseconds(ms + 1));
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (received.load() < sent && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  state.counters["cpu_us_per_event"] = (CpuSeconds() - cpu_start) * 1e6 / double(sent);
  state.counters["reads_per_event"] = double(reads.load()) / double(sent);
  state.counters["delivered"] = double(received.load()) / double(sent);

  ::shutdown(sv[1], SHUT_WR);  // the app's input ends: the connection closes
  serve.join();
  ::close(sv[0]);
  reader.join();
  ::close(sv[1]);
}
BENCHMARK(BM_EventStream)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

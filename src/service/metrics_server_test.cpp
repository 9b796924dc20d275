/*
 * Drives MetricsServer against real loopback sockets, with curl and, where installed, a Prometheus
 * server as clients. Harness supplies the callbacks: settings the test can change, a clock that
 * moves when told to, and a record of the log lines. Most tests call Sync by hand and read Status
 * after it; one runs the Run loop on its own thread with the real clock and polls for the outcome.
 * PortHolder occupies a port to provoke a failure, or probes whether the server has let one go.
 */
#include "service/metrics_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/change_signal.h"
#include "core/metrics/metrics_render.h"

namespace tarnd::service {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// A listening TCP socket on 127.0.0.1 (port 0: any free one).
class PortHolder {
 public:
  explicit PortHolder(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Both steps must succeed for ok(), which is how the tests ask whether a port is free.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // Read back from the socket, because with port 0 the kernel picks the number during bind.
    port_ = ntohs(a.sin_port);
  }
  ~PortHolder() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone, so the destructor after an explicit Close does not close a
    // number that may since belong to another file.
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
};

// A free port: taken and given back at once.
int FreePort() {
  // The number is read before the holder's destructor releases the port, so the caller gets a port
  // that was free a moment ago, not a reserved one.
  PortHolder h;
  return h.port();
}

// The callbacks from Options capture this object, so it must outlive the server that uses them;
// the tests declare it first, which destroys it last. Settings, clock and logs are shared under mu
// because the server may call in from its loop thread while the test changes them.
struct Harness {
  std::mutex mu;
  MetricsSettings settings;
  Clock::time_point now = Clock::now();
  std::vector<std::string> logs;
  std::atomic<int> renders{0};
  std::atomic<int> reads{0};  // of the settings

  MetricsServerOptions Options() {
    return MetricsServerOptions{
        .settings =
            [this] {
              ++reads;
              std::lock_guard lock(mu);
              return settings;
            },
        .render =
            [this] {
              ++renders;
              return std::string("tarnlight_pending 0\n");
            },
        .log =
            [this](LogLevel level, std::string_view text) {
              std::lock_guard lock(mu);
              logs.push_back(std::string(LogLevelName(level)) + " " + std::string(text));
            },
        .now =
            [this] {
              std::lock_guard lock(mu);
              return now;
            },
    };
  }
  void Set(bool enabled, int port) {
    std::lock_guard lock(mu);
    settings = {enabled, port};
  }
  void Advance(seconds d) {
    std::lock_guard lock(mu);
    now += d;
  }
  size_t LogCount() {
    std::lock_guard lock(mu);
    return logs.size();
  }
};

// curl's status code and body for a request to the endpoint.
std::string Curl(int port, const std::string& args) {
  // The -w format appends a space and the status code to the body, so a good answer reads
  // "tarnlight_pending 0\n 200". The arguments are pasted into a shell command, so values with
  // spaces need their own quotes.
  std::string cmd = "curl -s -m 5 -o - -w ' %{http_code}' " + args + " http://127.0.0.1:" +
                    std::to_string(port) + "/metrics 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(MetricsServer, PortInUseIsRetriedWithOneWarningThenTaken) {
  PortHolder busy;
  ASSERT_TRUE(busy.ok());
  const std::string addr = "127.0.0.1:" + std::to_string(busy.port());
  Harness h;
  h.Set(true, busy.port());
  MetricsServer srv(h.Options());

  srv.Sync();
  MetricsStatus st = srv.Status();
  EXPECT_EQ(st.listening, "");
  EXPECT_EQ(st.error, "Address already in use");
  // Asserted rather than expected, since logs[0] is read next.
  ASSERT_EQ(h.LogCount(), 1u);
  EXPECT_EQ(h.logs[0], "warn metrics endpoint on " + addr +
                           ": Address already in use (retrying in the background)");

  // Retries at 2 s, then 4 s later; the same error is not warned again.
  h.Advance(seconds(2));
  // The first failure at 0 s set a 2 s pause. This attempt at 2 s fails again and doubles the
  // pause to 4 s, so the next one is due at 6 s.
  srv.Sync();
  // The port is freed before the Sync at 5 s, so what keeps the endpoint closed there is the pause
  // and not the port. One second later the pause is over and the same call succeeds.
  busy.Close();
  h.Advance(seconds(3));
  srv.Sync();  // 3 s into a 4 s pause: not yet
  EXPECT_EQ(srv.Status().listening, "");
  EXPECT_EQ(h.LogCount(), 1u);
  h.Advance(seconds(1));
  srv.Sync();
  st = srv.Status();
  EXPECT_EQ(st.listening, addr);
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(h.logs.back(), "info metrics on http://" + addr + "/metrics");
  EXPECT_EQ(Curl(busy.port(), ""), "tarnlight_pending 0\n 200");
}

TEST(MetricsServer, OpensMovesAndClosesWithTheSettings) {
  Harness h;
  MetricsServer srv(h.Options());
  // The harness starts with default settings, which are disabled, so nothing is opened.
  srv.Sync();
  EXPECT_EQ(srv.Status().listening, "");

  const int first = FreePort();
  h.Set(true, first);
  srv.Sync();
  EXPECT_EQ(srv.Status().listening, "127.0.0.1:" + std::to_string(first));

  // A second endpoint on the same port must fail rather than share it.
  {
    // A harness of its own keeps the second server's settings and log apart from the first's,
    // which goes on serving the port.
    Harness other;
    other.Set(true, first);
    MetricsServer second(other.Options());
    second.Sync();
    EXPECT_EQ(second.Status().listening, "");
    EXPECT_EQ(second.Status().error, "Address already in use");
  }

  const int moved = FreePort();
  h.Set(true, moved);
  srv.Sync();
  EXPECT_EQ(srv.Status().listening, "127.0.0.1:" + std::to_string(moved));
  // The temporary holder can bind the old port just because Sync closed that listener; it gives
  // the port back at the end of the statement.
  EXPECT_TRUE(PortHolder(first).ok()) << "the old port is still held";

  h.Set(false, moved);
  srv.Sync();
  EXPECT_EQ(srv.Status().listening, "");
  EXPECT_TRUE(PortHolder(moved).ok()) << "the port is still held";
}

// A port below the service's lowest (a value stored before that rule came)
// is never bound: it fails like a taken port, with the reason in the status.
TEST(MetricsServer, APortBelowTheLowestIsNotBound) {
  Harness h;
  // Listen turns this port down before it starts a server, so the outcome does not depend on
  // whether the test may bind system ports.
  h.Set(true, 80);
  MetricsServerOptions opts = h.Options();
  opts.minPort = 1024;
  MetricsServer srv(std::move(opts));
  srv.Sync();
  MetricsStatus st = srv.Status();
  EXPECT_EQ(st.listening, "");
  EXPECT_EQ(st.error, "port 80 is outside 1024 to 65535");
  ASSERT_EQ(h.LogCount(), 1u);
  EXPECT_EQ(h.logs[0], "warn metrics endpoint on 127.0.0.1:80: port 80 is outside 1024 to 65535"
                       " (retrying in the background)");
}

TEST(MetricsServer, AccessChecksOverHttp) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is missing";
  Harness h;
  const int port = FreePort();
  h.Set(true, port);
  MetricsServer srv(h.Options());
  srv.Sync();
  ASSERT_NE(srv.Status().listening, "");
  struct Case {
    const char* args;
    const char* want;
  } cases[] = {
      {"", "tarnlight_pending 0\n 200"},
      {"-H 'Host: localhost'", "tarnlight_pending 0\n 200"},
      {"-I", "200"},  // HEAD: headers only
      {"-H 'Host: metrics.example.test'", "misdirected request 421"},
      {"-H 'Origin: http://127.0.0.1'", "misdirected request 421"},
      {"-H 'Origin;'", "misdirected request 421"},  // an empty Origin header
      {"--data-binary x", "payload too large 413"},
      {"-X GET --data-binary x", "payload too large 413"},
      {"-X POST", "method not allowed 405"},
      {"-X PUT", "method not allowed 405"},
  };
  for (const Case& c : cases) {
    std::string got = Curl(port, c.args);
    // With -I curl prints the header lines, so this row is checked piece by piece: the content
    // type is there, the metrics text is not, and the output ends in the status. Its want text is
    // not compared.
    if (std::string(c.args) == "-I") {
      EXPECT_NE(got.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"),
                std::string::npos)
          << got;
      EXPECT_EQ(got.find("tarnlight_pending"), std::string::npos) << got;
      EXPECT_TRUE(got.ends_with(" 200")) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.args;
    }
  }
}

// Until `ok` holds, for at most 10 s.
bool Eventually(const std::function<bool()>& ok) {
  for (int i = 0; i < 500; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the final sleep: 500 rounds of 20 ms make up the 10 s.
  return ok();
}

// The loop sleeps until the settings change or a retry is due: each notice
// opens, moves or closes the endpoint, a taken port is retried on the
// steady clock, and nothing else wakes it.
TEST(MetricsServer, RunFollowsSettingChangesAndSleepsOtherwise) {
  Harness h;
  MetricsServerOptions o = h.Options();
  // The harness clock stands still until Advance is called, so with it a retry would not fall due
  // by itself. Null makes the server use the steady clock.
  o.now = nullptr;  // the retry pauses on the real clock
  MetricsServer srv(std::move(o));
  ChangeSignal changed;
  Context ctx = Context::Background().WithCancel();
  std::thread loop([&] { srv.Run(ctx, changed); });
  // Waits for the Sync that Run makes on entry; the count checked after the pause then shows
  // whether the loop woke again.
  ASSERT_TRUE(Eventually([&] { return h.reads > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(h.reads, 1);  // no notice, no failure: no second look

  PortHolder busy;
  ASSERT_TRUE(busy.ok());
  const std::string addr = "127.0.0.1:" + std::to_string(busy.port());
  // The settings are changed before the notice, so the Sync it wakes reads the new values.
  h.Set(true, busy.port());
  changed.Notify();
  EXPECT_TRUE(Eventually([&] { return srv.Status().error == "Address already in use"; }));
  // No notice follows, so what opens the endpoint now is the timer that retryIn set for the failed
  // address.
  busy.Close();  // the retry 2 s later takes it
  EXPECT_TRUE(Eventually([&] { return srv.Status().listening == addr; }));
  EXPECT_EQ(srv.Status().error, "");

  const int moved = FreePort();
  h.Set(true, moved);
  changed.Notify();
  EXPECT_TRUE(
      Eventually([&] { return srv.Status().listening == "127.0.0.1:" + std::to_string(moved); }));
  // Can be checked without waiting: Sync closes the old listener before opening the new one and
  // holds the lock throughout, so a Status that shows the new address means the old port is free.
  EXPECT_TRUE(PortHolder(busy.port()).ok());
  h.Set(false, moved);
  changed.Notify();
  EXPECT_TRUE(Eventually([&] { return srv.Status().listening.empty(); }));
  EXPECT_TRUE(PortHolder(moved).ok());

  h.Set(true, moved);
  changed.Notify();
  EXPECT_TRUE(Eventually([&] { return !srv.Status().listening.empty(); }));
  // Ends the wait in Run, which then calls Stop. After the join the listener is closed, so the
  // checks below need no polling.
  ctx.Cancel();
  loop.join();
  EXPECT_EQ(srv.Status().listening, "");
  EXPECT_TRUE(PortHolder(moved).ok());
}

// The text of an engine with one target of two hops (router 10.66.0.1,
// destination 10.66.1.2), for a real scraper.
std::string TwoHopText() {
  // Static because the routes callback below hands out a pointer to it; being static, it also
  // needs no capture there.
  static const core::route rt = [] {
    core::route r;
    r.id = 1;
    r.dstTTL = 2;
    r.ips = {*IpAddr::Parse("10.66.0.1"), *IpAddr::Parse("10.66.1.2")};
    r.dst = r.ips[1];
    return r;
  }();
  core::metricsSnap snap;
  core::metricsTarget t;
  t.id = "t1";
  t.label = "lab";
  t.address = "10.66.1.2";
  t.routes = [](int32_t id) { return id == 1 ? &rt : nullptr; };
  core::ring recent(100, 0);
  for (int k = 0; k < 3; ++k) {
    core::csample cs;
    cs.t = 1000 * k;
    cs.route = 1;
    // The 1500 of hop 1 comes out as 1.5 in tarnlight_rtt_ms, the value the scrape test looks for.
    // All three samples are equal.
    cs.hops = {{1, 0, 1, 0, 1500}, {2, core::kHopDst, 1, 0, 4000}};
    recent.push(cs);
  }
  t.recent = recent.window(INT64_MIN, INT64_MAX);
  snap.targets.push_back(t);
  return core::RenderMetrics(snap);
}

// A Prometheus server of our own on loopback, with a temporary folder; it
// is stopped (and its folder removed) however the test ends.
class PrometheusProcess {
 public:
  PrometheusProcess(int scrapePort, int webPort) : webPort_(webPort) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tarnd-prom-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the child starts.
    std::ofstream(dir_ + "/prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        << "scrape_configs:\n  - job_name: tarnd\n    static_configs:\n"
        << "      - targets: ['127.0.0.1:" << scrapePort << "']\n";
    pid_ = ::fork();
    // The child sends its output to the log file and then becomes Prometheus. If execlp returns,
    // the program could not be started, and _exit leaves without running the test process's exit
    // handlers.
    if (pid_ == 0) {
      std::string log = dir_ + "/log";
      std::freopen(log.c_str(), "w", stdout);
      // Opened for appending, so it does not cut off the file that stdout has just created.
      std::freopen(log.c_str(), "a", stderr);
      std::string cfg = "--config.file=" + dir_ + "/prometheus.yml";
      std::string data = "--storage.tsdb.path=" + dir_ + "/data";
      std::string web = "--web.listen-address=127.0.0.1:" + std::to_string(webPort);
      ::execlp("prometheus", "prometheus", cfg.c_str(), data.c_str(), web.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~PrometheusProcess() {
    // A failed fork leaves -1, and kill with -1 would signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      // Polls for up to 10 s (100 rounds of 100 ms) for a normal exit; the last round kills the
      // process and waits for it. The folder is removed after that, when nothing writes to it any
      // more.
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (i == 99) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
        }
      }
    }
    std::filesystem::remove_all(dir_);
  }
  // The query API's answer to an instant query (PromQL in `query`).
  std::string Query(const std::string& query) {
    // The query sits in single quotes in the shell command, so it may hold double quotes, as
    // PromQL labels do, but no single ones. With -G the encoded query goes into the URL of a GET.
    std::string cmd = "curl -s -m 5 -G --data-urlencode 'query=" + query +
                      "' http://127.0.0.1:" + std::to_string(webPort_) + "/api/v1/query 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
  }
  std::string Log() {
    std::ifstream f(dir_ + "/log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int webPort_;
};

TEST(MetricsServer, RealPrometheusScrapesTheHopSeries) {
  if (std::system("command -v prometheus >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
  }
  Harness h;
  const int port = FreePort();
  h.Set(true, port);
  MetricsServerOptions opts = h.Options();
  // Replaces the harness's fixed line with the text of a rendered engine snapshot.
  opts.render = TwoHopText;
  MetricsServer srv(std::move(opts));
  srv.Sync();
  ASSERT_NE(srv.Status().listening, "");

  PrometheusProcess prom(port, FreePort());
  // Two scrapes of the router's loss and RTT series, within 60 s.
  auto scrapes = [&](const std::string& query) {
    // Parsing without exceptions turns curl's error text, as when Prometheus is not up yet, into a
    // discarded value. That counts as 0 scrapes, as does an empty result, so the loop below simply
    // tries again.
    auto r = nlohmann::json::parse(prom.Query("count_over_time(" + query + "[1m])"), nullptr, false);
    if (r.is_discarded() || !r.contains("data") || r["data"]["result"].empty()) return 0;
    // A sample is a pair of time and value, with the value as a string, hence index 1 and stoi.
    return std::stoi(r["data"]["result"][0]["value"][1].get<std::string>());
  };
  const std::string loss = R"(tarnlight_loss_ratio{hop="1",ip="10.66.0.1"})";
  const std::string rtt = R"(tarnlight_rtt_ms{hop="1",ip="10.66.0.1"})";
  // The sleeps add up to 60 s, and the loop ends as soon as both series have two samples. While
  // loss is short of two, rtt is not queried.
  for (int i = 0; i < 120 && (scrapes(loss) < 2 || scrapes(rtt) < 2); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_GE(scrapes(loss), 2) << prom.Log();
  EXPECT_GE(scrapes(rtt), 2) << prom.Log();
  std::string now = prom.Query(R"(tarnlight_rtt_ms{hop="1"})");
  EXPECT_NE(now.find(R"("target_id":"t1")"), std::string::npos) << now;
  // Matches the end of the pair of time and value, so a 1.5 elsewhere in the answer does not
  // count.
  EXPECT_NE(now.find(R"("1.5"])"), std::string::npos) << now;
  // Prometheus sets "up" itself: 1 means its latest scrape of the target succeeded.
  std::string up = prom.Query(R"(up{job="tarnd"})");
  EXPECT_NE(up.find(R"("1"])"), std::string::npos) << up;
}

}  // namespace
}  // namespace tarnd::service

#include "service/metrics_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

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
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~PortHolder() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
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
  PortHolder h;
  return h.port();
}

struct Harness {
  std::mutex mu;
  MetricsSettings settings;
  Clock::time_point now = Clock::now();
  std::vector<std::string> logs;
  std::atomic<int> renders{0};

  MetricsServerOptions Options() {
    return MetricsServerOptions{
        .settings =
            [this] {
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
  ASSERT_EQ(h.LogCount(), 1u);
  EXPECT_EQ(h.logs[0], "warn metrics endpoint on " + addr +
                           ": Address already in use (retrying in the background)");

  // Retries at 2 s, then 4 s later; the same error is not warned again.
  h.Advance(seconds(2));
  srv.Sync();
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
  srv.Sync();
  EXPECT_EQ(srv.Status().listening, "");

  const int first = FreePort();
  h.Set(true, first);
  srv.Sync();
  EXPECT_EQ(srv.Status().listening, "127.0.0.1:" + std::to_string(first));

  // A second endpoint on the same port must fail rather than share it.
  {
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
  EXPECT_TRUE(PortHolder(first).ok()) << "the old port is still held";

  h.Set(false, moved);
  srv.Sync();
  EXPECT_EQ(srv.Status().listening, "");
  EXPECT_TRUE(PortHolder(moved).ok()) << "the port is still held";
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
      {"-X POST", "method not allowed 405"},
      {"-X PUT", "method not allowed 405"},
  };
  for (const Case& c : cases) {
    std::string got = Curl(port, c.args);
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

TEST(MetricsServer, RunEndsWithTheContextAndClosesTheListener) {
  Harness h;
  const int port = FreePort();
  h.Set(true, port);
  MetricsServer srv(h.Options());
  Context ctx = Context::Background().WithCancel();
  std::thread loop([&] { srv.Run(ctx, std::chrono::milliseconds(20)); });
  for (int i = 0; i < 250 && srv.Status().listening.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(srv.Status().listening, "127.0.0.1:" + std::to_string(port));
  ctx.Cancel();
  loop.join();
  EXPECT_EQ(srv.Status().listening, "");
  EXPECT_TRUE(PortHolder(port).ok());
}

}  // namespace
}  // namespace tarnd::service

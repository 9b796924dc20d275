// The privileged service end to end: `tarnd service install` into a
// temporary root, `tarnd service run` in the lab's client namespace serving
// the Unix socket, and `tarnd call` (and raw clients) authenticating with the
// token: the right proof adds the lab server and reads its trace; a wrong
// token, a replayed or relayed proof, or none at all are refused; a user who
// cannot read the token cannot get in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "rpc/auth.h"
#include "tests/support/loopback.h"
#include "tests/support/lab.h"
#include "tests/support/lab_suite.h"
#include "tests/support/piped_child.h"
#include "tests/support/process.h"
#include "tests/support/rpc_client.h"

namespace tarnd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = test::RpcClient::Json;
using test::Lab;
using test::Node;
using test::RpcClient;

constexpr const char* kLabel = "com.vexmoor.rozo";
constexpr const char* kMismatch =
    "not allowed: the service token does not match (reinstall the service from the app)";
constexpr int kNobody = 65534;

// A forked client inside network namespace `ns` as user nobody: runs `body`,
// which reports through the pipe it is given, one line at a time. Killed
// after 60 s at the latest, and by the destructor.
class NobodyClient {
 public:
  NobodyClient(const std::string& ns, std::function<void(int out)> body) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(60);
      ::close(p[0]);
      int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0 || ::setgroups(0, nullptr) != 0 ||
          ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        ::_exit(126);
      }
      body(p[1]);
      ::_exit(0);
    }
    ::close(p[1]);
    fd_ = p[0];
  }
  ~NobodyClient() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // The next line the client wrote; empty when none came within `timeout`.
  std::string Line(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd pfd{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[256];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  static void Say(int out, const std::string& line) {
    std::string l = line + "\n";
    (void)!::write(out, l.data(), l.size());
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

// Whether the server has closed `fd` (end of stream or reset), without waiting.
bool ClosedByServer(int fd) {
  char b[512];
  for (;;) {
    ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

// The status code of the first response line on `fd` ("HTTP/1.1 431 ..."),
// 0 when the server closed without one or gave none within 10 s.
int ReadStatus(int fd) {
  std::string got;
  char b[512];
  for (int i = 0; i < 100 && got.find("\r\n") == std::string::npos; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  return got.starts_with("HTTP/1.") && got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
}

// Resident memory of process `pid`, in KiB.
long RssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long v = 0;
  while (f >> key) {
    if (key == "VmRSS:") {
      f >> v;
      return v;
    }
    f.ignore(4096, '\n');
  }
  return 0;
}

class LabService : public test::LabSuite {
 protected:
  void SetUp() override {
    LabSuite::SetUp();
    if (HasFatalFailure()) return;
    char tmpl[] = "/tmp/tarnd-svc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    chmod(root_.c_str(), 0755);  // other users reach the socket, not the token
    env_ = {"TARND_ROOT=" + root_};
    socket_ = root_ + "/run/" + kLabel + ".sock";
    token_path_ = root_ + "/var/lib/" + kLabel + "/token";
  }
  void TearDown() override {
    if (service_) {
      service_->Signal(SIGTERM);
      EXPECT_EQ(service_->Wait(25s), 0) << service_->Stderr();
      service_.reset();
    }
    if (!root_.empty()) fs::remove_all(root_);
  }

  test::ProcessResult Tarnd(const std::vector<std::string>& args, bool as_nobody = false) {
    test::RunOptions o;
    o.env = env_;
    o.as_nobody = as_nobody;
    return test::RunTarnd(args, o);
  }

  // Installs for `uid` and starts the service mode in the client namespace.
  void Start(int uid) {
    auto in = Tarnd({"service", "install", "--user", std::to_string(uid)});
    ASSERT_EQ(in.code, 0) << in.err;
    service_ = test::PipedChild::StartTarnd({"service", "run"}, env_, lab_->Ns(Node::kClient));
    ASSERT_TRUE(service_);
    ASSERT_TRUE(service_->WaitStderr("listening on", 15s)) << service_->Stderr();
    token_ = ReadFile(token_path_);
    ASSERT_EQ(token_.size(), 64u);
  }

  static std::string ReadFile(const std::string& path) {
    std::string s;
    if (FILE* f = fopen(path.c_str(), "r")) {
      char buf[256];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
      fclose(f);
    }
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  RpcClient Dial() {
    auto c = RpcClient::Dial(socket_);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  // auth.challenge with a fresh nonce; returns {client nonce, server nonce}.
  static std::pair<std::string, std::string> Challenge(RpcClient& c) {
    std::string nonce = rpc::NewNonce();
    Json r = c.Call("auth.challenge", {{"nonce", nonce}});
    return {nonce, r["result"].value("nonce", "")};
  }

  static std::string AuthError(const Json& r) {
    return r.contains("error") ? r["error"].value("message", "") : std::string("(accepted)");
  }

  std::string root_, socket_, token_path_, token_;
  std::vector<std::string> env_;
  std::unique_ptr<test::PipedChild> service_;
};

TEST_F(LabService, CallAddsTheServerAndReadsItsTrace) {
  Start(kNobody);
  if (HasFatalFailure()) return;
  auto hello = Tarnd({"call", "hello"});
  ASSERT_EQ(hello.code, 0) << hello.err;
  Json info = Json::parse(hello.out);
  EXPECT_EQ(info["mode"], "service");
  EXPECT_EQ(info["privileged"], true);

  // `tarnd web`: a one-time sign-in address of the service's view.
  auto web = Tarnd({"web", "--no-open"});
  ASSERT_EQ(web.code, 0) << web.err;
  EXPECT_TRUE(web.out.starts_with("http://127.0.0.1:9650/login#")) << web.out;

  const std::string server_ip = Lab::Addr(Node::kServer, false).ToString();
  auto added = Tarnd({"call", "targets.add",
                      Json{{"address", server_ip}, {"intervalMs", 500}}.dump()});
  ASSERT_EQ(added.code, 0) << added.err;
  std::string id = Json::parse(added.out).value("id", "");
  ASSERT_FALSE(id.empty()) << added.out;

  // Bounded: at most 20 looks, one a second, while the engine probes.
  bool reached = false;
  Json trace;
  for (int i = 0; i < 20 && !reached; ++i) {
    std::this_thread::sleep_for(1s);
    auto got = Tarnd({"call", "trace.get", Json{{"target", id}}.dump()});
    ASSERT_EQ(got.code, 0) << got.err;
    trace = Json::parse(got.out);
    for (const Json& hop : trace.value("route", Json::array()))
      if (hop.value("ip", "") == server_ip && hop.value("ttl", 0) == 4) reached = true;
  }
  EXPECT_TRUE(reached) << trace.dump();

  // The method's own error: its code and message on standard error, exit 1.
  auto missing = Tarnd({"call", "trace.get", R"({"target":"nosuch"})"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("NOT_FOUND"), std::string::npos) << missing.err;
  auto bad_json = Tarnd({"call", "targets.list", "{"});
  EXPECT_EQ(bad_json.code, 2);
  // The app reports its place; params that do not decode are refused.
  auto report = Tarnd({"call", "service.app", R"({"path":"/opt/Tarnlight","proxyState":""})"});
  EXPECT_EQ(report.code, 0) << report.err;
  EXPECT_EQ(report.out, "true\n");
  auto bad_report = Tarnd({"call", "service.app", R"({"path":7})"});
  EXPECT_EQ(bad_report.code, 1);
  EXPECT_EQ(bad_report.err.rfind("BAD_PARAMS: service.app: ", 0), 0u) << bad_report.err;

  // The user the service was installed for reads the token and gets in.
  auto as_user = Tarnd({"call", "targets.list"}, /*as_nobody=*/true);
  EXPECT_EQ(as_user.code, 0) << as_user.err;
  // `call --events` prints the pushed events as JSON lines until stopped
  // (here by the runner's 3-second limit).
  test::RunOptions o;
  o.env = env_;
  o.timeout_seconds = 3;
  auto events = test::RunTarnd({"call", "--events"}, o);
  std::istringstream lines(events.out);
  std::string first;
  ASSERT_TRUE(std::getline(lines, first)) << events.err;
  Json event = Json::parse(first, nullptr, false);
  EXPECT_TRUE(event.contains("event") && event.contains("data")) << first;
}

TEST_F(LabService, ClientsWithoutTheTokenAreRefused) {
  Start(0);
  if (HasFatalFailure()) return;
  {  // No token: nothing but the built-in methods, and "auth" without one fails.
    RpcClient c = Dial();
    Json r = c.Call("targets.list");
    EXPECT_EQ(r["error"]["code"], "AUTH");
    EXPECT_EQ(r["error"]["message"], "authenticate first");
    EXPECT_EQ(AuthError(c.Call("auth", {{"token", ""}})), kMismatch);
  }
  {  // A wrong token, plainly and as a proof.
    RpcClient c = Dial();
    EXPECT_EQ(AuthError(c.Call("auth", {{"token", std::string(64, '0')}})), kMismatch);
    auto [cn, sn] = Challenge(c);
    Json r = c.Call("auth", {{"proof", rpc::ClientProof(std::string(64, '0'), cn, sn, getpid())},
                             {"pid", getpid()}});
    EXPECT_EQ(AuthError(r), kMismatch);
  }
  std::string replay;
  std::string replay_cn, replay_sn;
  {  // The right proof works once.
    RpcClient c = Dial();
    std::tie(replay_cn, replay_sn) = Challenge(c);
    replay = rpc::ClientProof(token_, replay_cn, replay_sn, getpid());
    EXPECT_EQ(AuthError(c.Call("auth", {{"proof", replay}, {"pid", getpid()}})), "(accepted)");
  }
  {  // Replayed: without a challenge, and on a new challenge.
    RpcClient c = Dial();
    EXPECT_EQ(AuthError(c.Call("auth", {{"proof", replay}, {"pid", getpid()}})),
              "not allowed: call auth.challenge first");
    Challenge(c);
    EXPECT_EQ(AuthError(c.Call("auth", {{"proof", replay}, {"pid", getpid()}})), kMismatch);
    EXPECT_EQ(c.Call("targets.list")["error"]["code"], "AUTH");
  }
  {  // Relayed: a proof made for another process.
    RpcClient c = Dial();
    auto [cn, sn] = Challenge(c);
    Json r = c.Call("auth", {{"proof", rpc::ClientProof(token_, cn, sn, getpid() + 1)},
                             {"pid", getpid() + 1}});
    EXPECT_EQ(AuthError(r), "not allowed: the proof was made for another process");
  }
  // A user who cannot read the token (installed for root) cannot connect.
  auto as_other = Tarnd({"call", "targets.list"}, /*as_nobody=*/true);
  EXPECT_EQ(as_other.code, 1);
  EXPECT_NE(as_other.err.find("cannot read the service token"), std::string::npos)
      << as_other.err;
  // The status sees the service answering on its socket.
  auto st = Tarnd({"service", "status"});
  ASSERT_EQ(st.code, 0);
  Json status = Json::parse(st.out);
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["running"], true);
}

// The metrics endpoint is open to every local user once it is on: a flood of
// idle and trickling connections from an unprivileged user, with the
// service held to a small open-file limit, neither stops the service nor
// keeps `tarnd call` out; oversized headers and bodies are refused without
// the service's memory growing; an empty Origin is refused like any other.
TEST_F(LabService, MetricsFloodNeitherStopsTheServiceNorStarvesRpc) {
  Start(0);
  if (HasFatalFailure()) return;
  constexpr int kPort = 9649;
  auto refused = Tarnd({"call", "settings.set", R"({"metricsPort": 80})"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("metricsPort 80 is a system port; the service takes 1024 to 65535"),
            std::string::npos)
      << refused.err;
  auto on = Tarnd({"call", "settings.set", Json{{"metrics", true}, {"metricsPort", kPort}}.dump()});
  ASSERT_EQ(on.code, 0) << on.err;
  std::string listening;
  for (int i = 0; i < 50 && listening.empty(); ++i) {
    auto st = Tarnd({"call", "metrics.status"});
    listening = Json::parse(st.out, nullptr, false).value("listening", "");
    if (listening.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(listening, "127.0.0.1:" + std::to_string(kPort)) << service_->Stderr();

  // Few descriptors to spare: a server that kept every connection would run
  // out long before the flood ends.
  const int pid = service_->pid();
  const auto used = std::distance(fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"),
                                  fs::directory_iterator());
  const std::string limit = std::to_string(used + 150);
  ASSERT_EQ(test::RunProgram({"prlimit", "--pid", std::to_string(pid),
                              "--nofile=" + limit + ":" + limit})
                .code,
            0);

  // 400 connections, each with a request line and then one header line a
  // second: the server keeps a few and closes the rest at once, and the
  // few are cut when their header is not whole within 5 s.
  constexpr int kFlood = 400;
  NobodyClient flood(lab_->Ns(Node::kClient), [](int out) {
    std::vector<int> fds;
    for (int i = 0; i < kFlood; ++i) {
      int fd = test::ConnectLoopbackTcp(kPort);
      if (fd < 0) continue;
      (void)!::send(fd, "GET /metrics HTTP/1.1\r\n", 23, MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    std::vector<bool> closed(fds.size(), false);
    auto count = [&] {
      int n = 0;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!closed[i]) closed[i] = ClosedByServer(fds[i]);
        n += closed[i];
      }
      return n;
    };
    std::this_thread::sleep_for(1s);
    NobodyClient::Say(out, "opened " + std::to_string(fds.size()) + " closed " +
                               std::to_string(count()));
    for (int s = 0; s < 9; ++s) {  // nine header lines, one a second
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!closed[i]) (void)!::send(fds[i], "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
      }
      std::this_thread::sleep_for(1s);
    }
    NobodyClient::Say(out, "still open " + std::to_string(fds.size() - count()));
  });
  std::string first = flood.Line(60s);
  int opened = 0, closedAtOnce = 0;
  ASSERT_EQ(std::sscanf(first.c_str(), "opened %d closed %d", &opened, &closedAtOnce), 2) << first;
  EXPECT_EQ(opened, kFlood);
  EXPECT_GE(closedAtOnce, kFlood - 16) << "connections past the cap were kept";
  // The RPC socket still takes clients while the flood holds the endpoint.
  for (int i = 0; i < 3; ++i) {
    auto hello = Tarnd({"call", "hello"});
    EXPECT_EQ(hello.code, 0) << hello.err << service_->Stderr();
  }
  EXPECT_EQ(flood.Line(30s), "still open 0") << "trickled headers outlived the header limit";
  EXPECT_EQ(service_->Wait(0ms), std::nullopt) << service_->Stderr();

  // Oversized headers, bodies and an empty Origin, from a well-behaved client.
  const std::string url = "http://127.0.0.1:" + std::to_string(kPort) + "/metrics";
  struct Case {
    std::vector<std::string> args;
    std::string status;
  } cases[] = {
      {{}, "200"},
      {{"-H", "Origin;"}, "421"},
      {{"-H", "X-Big: " + std::string(9000, 'a')}, "431"},
      {{"--data-binary", "x"}, "413"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"curl", "-s", "-m", "10", "-o", "/dev/null", "-w",
                                     "%{http_code}"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(url);
    EXPECT_EQ(lab_->Exec(Node::kClient, argv).out, c.status) << c.args.size();
  }

  // 64 MiB of header and a 300 MB body: refused, and the memory stays put.
  const long before = RssKiB(pid);
  NobodyClient big(lab_->Ns(Node::kClient), [](int out) {
    // Sends `head`, then up to 64 MiB until the server stops taking it;
    // returns the MiB sent and the answer's status.
    auto pour = [](const std::string& head) {
      const std::string chunk(64 * 1024, 'a');
      int fd = test::ConnectLoopbackTcp(kPort);
      (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      size_t sent = 0;
      while (sent < (64u << 20) &&
             ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) == ssize_t(chunk.size())) {
        sent += chunk.size();
      }
      int status = ReadStatus(fd);
      ::close(fd);
      return std::pair(sent >> 20, status);
    };
    auto [mib, status] = pour("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: ");
    NobodyClient::Say(out, "header " + std::to_string(status) + " after " +
                               std::to_string(mib) + " MiB");
    status = pour("POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 300000000"
                  "\r\n\r\n").second;
    NobodyClient::Say(out, "body " + std::to_string(status));
  });
  std::string header = big.Line(60s);
  EXPECT_TRUE(header.starts_with("header 431 ") || header.starts_with("header 0 ")) << header;
  EXPECT_FALSE(header.ends_with(" 64 MiB")) << "the whole oversized header was read: " << header;
  EXPECT_EQ(big.Line(60s), "body 413");
  EXPECT_LT(RssKiB(pid) - before, 16 * 1024) << "resident memory grew from " << before << " KiB";

  auto hello = Tarnd({"call", "hello"});
  EXPECT_EQ(hello.code, 0) << hello.err;
  EXPECT_EQ(service_->Wait(0ms), std::nullopt) << service_->Stderr();
}

}  // namespace
}  // namespace tarnd

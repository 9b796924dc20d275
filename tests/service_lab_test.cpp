// The privileged service end to end: `tarnd service install` into a
// temporary root, `tarnd service run` in the lab's client namespace serving
// the Unix socket, and `tarnd call` (and raw clients) authenticating with the
// token: the right proof adds the lab server and reads its trace; a wrong
// token, a replayed or relayed proof, or none at all are refused; a user who
// cannot read the token cannot get in.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "rpc/auth.h"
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

}  // namespace
}  // namespace tarnd

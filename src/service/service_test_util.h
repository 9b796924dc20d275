// A memory-only engine (fake clock, resolver and background jobs, no
// prober) with the method table on a real RPC server, served as the app's
// trusted connection over a socket pair, and a client on the other end.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/engine/engine.h"
#include "core/engine/engine_test_util.h"
#include "rpc/server.h"
#include "service/methods.h"
#include "tests/support/rpc_client.h"

namespace tarnd::service {

inline const WallTime kTestT0 = WallTime(std::chrono::seconds(1'750'000'000));

class MethodsFixture : public ::testing::Test {
 public:
  using Json = nlohmann::ordered_json;

  void SetUp() override {
    core::Options o;
    o.Clock = clock;
    o.Resolver = resolver;
    o.Async = jobs.Async();
    o.Interfaces = [] {
      model::Interface eth;
      eth.Name = "eth0";
      eth.Addresses = std::vector<std::string>{"10.66.0.2/24"};
      eth.Up = true;
      return Expected<std::vector<model::Interface>>(std::vector<model::Interface>{eth});
    };
    auto e = core::Engine::New(std::move(o));
    ASSERT_TRUE(e) << e.error().message();
    engine = std::move(*e);
    Register(srv, *engine);

    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int server_fd = sv[0];
    serve = std::thread([this, server_fd] {
      srv.ServeConn(server_fd, server_fd, [server_fd] { ::close(server_fd); }, true);
    });
    client.emplace(sv[1], sv[1], true);
  }

  void TearDown() override {
    client.reset();  // the end of input ends ServeConn
    if (serve.joinable()) serve.join();
  }

  // The response's "result"; fails the test on an error.
  Json Result(std::string_view method, const Json& params = Json::object()) {
    Json r = client->Call(method, params);
    EXPECT_TRUE(r.is_object()) << method << ": no answer";
    if (!r.is_object()) return Json();
    EXPECT_FALSE(r.contains("error")) << method << ": " << r.dump();
    return r["result"];
  }

  // The response's error object; fails the test when there is none.
  Json ErrorOf(std::string_view method, const Json& params = Json::object()) {
    Json r = client->Call(method, params);
    EXPECT_TRUE(r.is_object() && r.contains("error")) << method << ": " << r.dump();
    if (!r.is_object() || !r.contains("error")) return Json();
    EXPECT_TRUE(r["result"].is_null());
    return r["error"];
  }

  // Adds a target and returns its id.
  std::string Add(const Json& params) {
    Json t = Result("targets.add", params);
    return t.value("id", std::string());
  }

  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>(kTestT0);
  std::shared_ptr<core::FakeResolver> resolver = std::make_shared<core::FakeResolver>();
  core::JobQueue jobs;
  std::unique_ptr<core::Engine> engine;
  rpc::Server srv;
  std::thread serve;
  std::optional<test::RpcClient> client;
};

}  // namespace tarnd::service

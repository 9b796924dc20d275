/*
 * Exercises the service wiring in one process, with real threads, sockets and files but a scripted
 * network host. The Setup tests build everything through SetupWith, and where that succeeds they
 * talk to the server through AppSide, one JSON object per line, and then call the cleanup. The
 * watcher test needs no server: it reads the engine directly. Effects appear on other threads, so
 * the tests poll for them up to a time limit.
 */
#include "service/setup.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "service/network_watcher.h"

namespace tarnd::service {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A host whose "ip" prints one default route through `dev`.
sysnet::Host RouteHost(std::shared_ptr<std::string> dev) {
  sysnet::Host h;
  h.os = "linux";
  // No file can be read on this host, so the route text below is all that detection gets.
  h.read_file = [](const std::string&) { return std::nullopt; };
  // Program and arguments are ignored: every command gets the same answer, with the name `dev`
  // holds at that moment.
  h.run = [dev](const Context&, const std::string&, const std::vector<std::string>&) {
    sysnet::RunOutput r;
    r.out = R"([{"dst":"default","gateway":"10.66.1.2","dev":")" + *dev + R"(","flags":[]}])";
    return r;
  };
  return h;
}

// A new folder under /tmp, deleted with its contents at the end. The tests declare it first, so it
// is destroyed after the server and cleanup that use it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array.
    char tmpl[] = "/tmp/tarnd-setup-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The app's side of a trusted connection served on a socket pair.
class AppSide {
 public:
  explicit AppSide(rpc::Server& server) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The test keeps one end; the other belongs to the serving thread and is closed by the
    // callback given to ServeConn.
    fd_ = fds[0];
    served_ = std::thread([&server, fd = fds[1]] {
      server.ServeConn(
          fd, fd, [fd] { close(fd); }, /*trusted=*/true);
    });
  }
  ~AppSide() {
    // Ending our output gives the server its end of input, which lets ServeConn return. Without it
    // the join would wait forever. Our end closes last, so the server can still write until it has
    // finished.
    shutdown(fd_, SHUT_WR);
    served_.join();
    close(fd_);
  }
  void Send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(write(fd_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The next line that satisfies `want`, skipping others; null after 10 s.
  json Next(const std::function<bool(const json&)>& want) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Lines already buffered are used up before the socket is polled again, since one read may
      // bring several lines or only part of one.
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        // With exceptions off, bad JSON becomes a discarded value. It contains no keys, so the
        // predicates used here skip it.
        json j = json::parse(buf_.substr(0, nl), nullptr, false);
        buf_.erase(0, nl + 1);
        if (want(j)) return j;
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      // The short poll brings the loop back to its deadline check at least every 100 ms while the
      // connection is silent.
      if (poll(&p, 1, 100) <= 0) continue;
      char b[4096];
      ssize_t n = read(fd_, b, sizeof b);
      // End of stream or a read error gives up at once instead of waiting out the deadline.
      if (n <= 0) break;
      buf_.append(b, static_cast<size_t>(n));
    }
    return nullptr;
  }
  json Call(const std::string& method) {
    // The method name doubles as the request id, so the answer can be told from events arriving in
    // between. Next drops the lines it skips, so an event passed over here cannot be found by a
    // later call.
    Send(R"({"id":")" + method + R"(","method":")" + method + R"("})");
    return Next([&](const json& j) { return j.contains("id") && j["id"] == method; });
  }

 private:
  int fd_ = -1;
  std::string buf_;
  std::thread served_;
};

TEST(Setup, ServesTheEngineAndStopsIt) {
  TempDir tmp;
  // Neither "a" nor "b" exists yet, so this also checks that parent folders are made.
  const std::string dir = tmp.path() + "/a/b";
  auto dev = std::make_shared<std::string>("eth0");
  sysnet::Host host = RouteHost(dev);
  std::vector<std::string> logs;
  std::mutex logs_mu;
  rpc::Server server;
  // The server and the engine's threads may log at the same time, hence the mutex.
  server.Log = [&](LogLevel level, std::string_view text) {
    std::lock_guard l(logs_mu);
    logs.push_back(fmt::format("[{}] {}", LogLevelName(level), text));
  };
  Context ctx = Context::Background().WithCancel();
  SetupOptions opts;
  opts.dir = dir;
  opts.host = &host;
  auto cleanup = SetupWith(ctx, server, engine::Mode::kChild, opts);
  ASSERT_TRUE(cleanup) << cleanup.error().message();
  EXPECT_TRUE(fs::is_directory(dir));
  {
    AppSide app(server);
    json loc = app.Call("data.location");
    EXPECT_EQ(loc["result"]["dir"], dir);
    EXPECT_EQ(loc["result"]["mode"], "child");
    json bundle = app.Call("data.export");
    EXPECT_EQ(bundle["result"]["version"], 1);
    EXPECT_EQ(app.Call("data.import")["error"]["code"], "FORBIDDEN");
    // The engine's events reach the app's connection.
    json tick = app.Next([](const json& j) { return j.contains("event"); });
    EXPECT_EQ(tick["event"], "tick");
    (*cleanup)();
  }
  // The engine saved its state when it stopped; no warning was needed.
  EXPECT_TRUE(fs::exists(dir + "/state.json"));
  for (const auto& l : logs) EXPECT_FALSE(l.starts_with("[warn]")) << l;
  (*cleanup)();  // a second call does nothing
}

// True when something accepts TCP connections on 127.0.0.1:port.
bool Accepts(int port) {
  // One connection attempt is enough: the kernel completes the handshake for a listening socket
  // even before the program accepts it.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A port nobody listens on now.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is still zero here, which asks the kernel to pick a free one; getsockname then reads
  // back its choice.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// "settings.set" turns the metrics endpoint and the web view on, moves and
// closes them: the engine's notice of the change wakes their loops, which
// have no timer of their own to find it.
TEST(Setup, ListenersFollowSettingsSetOverRpc) {
  TempDir tmp;
  auto dev = std::make_shared<std::string>("eth0");
  sysnet::Host host = RouteHost(dev);
  rpc::Server server;
  SetupOptions opts;
  opts.dir = tmp.path();
  opts.host = &host;
  auto cleanup = SetupWith(Context::Background(), server, engine::Mode::kChild, opts);
  ASSERT_TRUE(cleanup) << cleanup.error().message();
  // Polls for up to 500 x 20 ms, about 10 s, because the listeners change on their own threads
  // after settings.set has answered.
  auto eventually = [](const std::function<bool()>& ok) {
    for (int i = 0; i < 500 && !ok(); ++i) std::this_thread::sleep_for(20ms);
    return ok();
  };
  {
    AppSide app(server);
    // The fixed id "set" is enough because each call waits for its answer before another is sent.
    auto set = [&](const std::string& params) {
      app.Send(R"({"id":"set","method":"settings.set","params":)" + params + "}");
      json r = app.Next([](const json& j) { return j.contains("id") && j["id"] == "set"; });
      EXPECT_TRUE(r.contains("result")) << r.dump();
    };
    // metrics.status leaves "listening" out when there is no address, so an empty string means
    // closed.
    auto metricsAt = [&] {
      json r = app.Call("metrics.status");
      return r["result"].value("listening", std::string());
    };
    const int m1 = FreePort(), m2 = FreePort(), w = FreePort();
    // With equal ports the move would change nothing, and the later check that m1 is closed would
    // fail.
    ASSERT_NE(m1, m2);
    set(fmt::format(R"({{"metrics":true,"metricsPort":{},"web":true,"webPort":{}}})", m1, w));
    EXPECT_TRUE(eventually([&] { return metricsAt() == fmt::format("127.0.0.1:{}", m1); }));
    EXPECT_TRUE(eventually([&] { return Accepts(w); }));
    set(fmt::format(R"({{"metricsPort":{},"web":false}})", m2));
    // The second patch does not mention "metrics", so this also shows that omitted settings keep
    // their values.
    EXPECT_TRUE(eventually([&] { return metricsAt() == fmt::format("127.0.0.1:{}", m2); }));
    EXPECT_TRUE(eventually([&] { return !Accepts(w); }));
    // No waiting here: once the status names m2, the old port must already be closed.
    EXPECT_FALSE(Accepts(m1));
    set(R"({"metrics":false})");
    EXPECT_TRUE(eventually([&] { return metricsAt().empty(); }));
    EXPECT_FALSE(Accepts(m2));
    (*cleanup)();
  }
}

// A regular file stands where a parent folder is needed, so creation fails even for root, which
// permission bits would not stop.
TEST(Setup, AFolderThatCannotBeMadeFails) {
  TempDir tmp;
  std::ofstream(tmp.path() + "/file") << "x";
  rpc::Server server;
  SetupOptions opts;
  opts.dir = tmp.path() + "/file/data";
  auto r = SetupWith(Context::Background(), server, engine::Mode::kChild, opts);
  EXPECT_FALSE(r.has_value());
}

TEST(NetworkWatcher, FeedsTheEngineFirstValueAndChanges) {
  core::Options o;
  // Background jobs are dropped and the engine is never started; the test only needs it to store
  // the network.
  o.Async = [](std::function<void()>) {};
  auto eng = core::Engine::New(std::move(o));
  ASSERT_TRUE(eng);
  auto dev = std::make_shared<std::string>("eth0");
  sysnet::Host host = RouteHost(dev);
  // The host answers from the watcher's thread; the test changes the answer
  // only after it saw the first one arrive.
  std::atomic<bool> changed{false};
  sysnet::Host guarded = host;
  guarded.run = [&](const Context& c, const std::string& p, const std::vector<std::string>& a) {
    auto r = host.run(c, p, a);
    // Once the flag is set, the default route goes through wg0 while eth0 keeps one in table 7.
    // The engine should then report a VPN but still name eth0 as the interface.
    if (changed) {
      r.out = R"([{"dst":"default","dev":"wg0","flags":[]},)"
              R"({"dst":"default","gateway":"10.66.1.2","dev":"eth0","table":"7","flags":[]}])";
    }
    return r;
  };
  Context ctx = Context::Background().WithCancel();
  // A 1 s period leaves room for several rounds within the 10 s (1000 x 10 ms) that wait_for
  // allows.
  std::thread t = StartNetworkWatcher(ctx, **eng, guarded, 1s);
  auto wait_for = [&](const std::function<bool(const core::NetworkInfo&)>& ok) {
    for (int i = 0; i < 1000; ++i) {
      if (ok((*eng)->Network())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  EXPECT_TRUE(wait_for([](const core::NetworkInfo& n) { return n.Interface == "eth0"; }));
  // The watcher passes all four fields in one SetNetwork call, so VPN and gateway need no wait of
  // their own.
  EXPECT_FALSE((*eng)->Network().VPN);
  EXPECT_EQ((*eng)->Network().Gateway, "10.66.1.2");
  changed = true;
  EXPECT_TRUE(wait_for([](const core::NetworkInfo& n) { return n.VPN; }));
  EXPECT_EQ((*eng)->Network().Interface, "eth0");
  // The watch runs until its context ends, so cancelling must come before the join. The join in
  // turn must come before the locals the thread refers to are destroyed.
  ctx.Cancel();
  t.join();
}

}  // namespace
}  // namespace tarnd::service

#include "rpc/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <random>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "ipc/listen.h"
#include "ipc/peer.h"
#include "rpc/auth.h"
#include "tests/support/rpc_client.h"

namespace tarnd::rpc {
namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;
using test::RpcClient;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// One text serves a wrong token, an auth call without parameters and a wrong proof, so a client
// can't tell from the message which of them failed.
constexpr char kMismatch[] =
    "not allowed: the service token does not match (reinstall the service from the app)";

// Waits (bounded) until `pred` holds.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline: the condition may have come true during the final sleep, or
  // the thread may have been held up past the limit.
  return pred();
}

// Builds the exact bytes of an error answer. The id is pasted in as JSON text, so a string id must
// bring its own quotes: 10 is passed as "10", but the id "a" as R"("a")". Code and message are not
// escaped either, so they must not contain quotes or backslashes.
std::string ErrorLine(std::string_view id, std::string_view code, std::string_view message) {
  return fmt::format(R"({{"id":{},"result":null,"error":{{"code":"{}","message":"{}"}}}})", id,
                     code, message);
}

// A gate the "block" method waits at, so tests can hold requests in flight.
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  bool open = false;
  // Counted before the wait begins, so a test that sees N here knows that N handlers have been
  // entered, though perhaps not yet that they sleep. Atomic because tests poll it without holding
  // mu.
  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};

  // Returns true as its result in both cases; a cancelled wait differs only in the counter.
  Result Wait(const Context& ctx) {
    started++;
    std::unique_lock lock(mu);
    // The wait returns the value of the predicate, so it is false just when the token was stopped
    // while the gate was still shut. A request cancelled after Open() is not counted.
    if (!cv.wait(lock, ctx.token(), [&] { return open; })) cancelled++;
    return ojson(true);
  }
  void Open() {
    std::lock_guard lock(mu);
    // The gate is never shut again: requests that arrive after Open() pass without waiting.
    open = true;
    cv.notify_all();
  }
};

class ServerTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/rpc-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/s.sock";
    // Takes mu_ itself, as does the log callback below, so a test must not hold mu_ while it waits
    // for the server to do something.
    srv_.Token = [this] {
      std::lock_guard lock(mu_);
      return token_;
    };
    srv_.Log = [this](LogLevel, std::string_view text) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(text);
    };
    srv_.PeerPID = ipc::PeerPID;
    srv_.Info = [] { return ojson{{"name", "test"}, {"mode", "service"}}; };
    srv_.OnShutdown = [this] { shutdowns_++; };
    // Shows what the server hands over as params: a request without params arrives here as {}, an
    // explicit null as null.
    srv_.Handle("echo", [](const Context&, Conn&, std::string_view p) -> Result {
      return ojson::parse(p);
    });
    // Counts the bytes of the raw params text, quotes included: the params "xx" give 4.
    srv_.Handle("len", [](const Context&, Conn&, std::string_view p) -> Result {
      return ojson(p.size());
    });
    // An error with code, message and hint; all three must reach the client. The "plain" handler
    // below covers an error made from a message alone, whose answer has no code field.
    srv_.Handle("fail", [](const Context&, Conn&, std::string_view) -> Result {
      return Fail(Error("NOT_FOUND", "no target t1", "check the id"));
    });
    srv_.Handle("plain", [](const Context&, Conn&, std::string_view) -> Result {
      return Fail(tarnd::Error("disk full"));
    });
    srv_.Handle("boom", [](const Context&, Conn&, std::string_view) -> Result {
      throw std::runtime_error("kaboom");
    });
    // The byte 0xff can't occur in UTF-8, so the handler itself succeeds and the failure comes
    // when the answer is encoded. The client must still get an error line for its id.
    srv_.Handle("badutf8", [](const Context&, Conn&, std::string_view) -> Result {
      return ojson(std::string("\xff"));
    });
    // The answer is 16 KiB so that a client which doesn't read soon fills the socket buffers and
    // then the server's queue.
    srv_.Handle("big", [this](const Context&, Conn&, std::string_view) -> Result {
      big_calls_++;
      return ojson(std::string(16 * 1024, 'x'));
    });
    srv_.Handle("block", [this](const Context& ctx, Conn&, std::string_view) -> Result {
      return gate_.Wait(ctx);
    });
    srv_.Handle("trusted", [](const Context&, Conn& c, std::string_view) -> Result {
      return ojson(c.Trusted());
    });
  }

  void TearDown() override {
    // Opened first, so that handlers still held at the gate can return. Closing the listener then
    // makes Serve return, without which the join would hang.
    gate_.Open();
    if (listener_) listener_->Close();
    // A test may have joined the thread already, and tests over pipes never start it; joining
    // again would throw.
    if (serve_.joinable()) serve_.join();
    std::filesystem::remove_all(dir_);
  }

  RpcClient Dial() {
    // The first call creates the listener and starts Serve; later calls reuse both. Tests that
    // drive ServeConn directly never get here and leave listener_ null.
    if (!listener_) {
      auto l = ipc::Listen(path_);
      EXPECT_TRUE(l) << l.error().message();
      listener_ = std::move(*l);
      // serve_err_ is written on this thread without a lock, so it may be read only after serve_
      // has been joined.
      serve_ = std::thread([this] { serve_err_ = srv_.Serve(*listener_); });
    }
    auto c = RpcClient::Dial(path_);
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }

  // A connection that has authenticated with the token.
  RpcClient Authed() {
    // Uses the challenge and proof exchange of the client helper, then checks that the answer to
    // auth carries the same data as hello.
    RpcClient c = Dial();
    auto r = c.Authenticate(kToken);
    EXPECT_TRUE(r && (*r)["result"]["name"] == "test") << (r ? r->dump() : r.error().message());
    return c;
  }

  bool Logged(std::string_view text) {
    // Polls because the client can see its connection close before the log line is stored. The
    // lock is taken anew for each probe, which lets the log callback in between.
    return Eventually([&] {
      std::lock_guard lock(mu_);
      for (auto& l : logs_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

  void SetToken(std::string t) {
    std::lock_guard lock(mu_);
    token_ = std::move(t);
  }

  std::string dir_, path_;
  std::mutex mu_;
  std::string token_ = kToken;         // guarded by mu_
  std::vector<std::string> logs_;      // guarded by mu_
  std::atomic<int> shutdowns_{0};
  std::atomic<int> big_calls_{0};
  Gate gate_;
  // Declared after the mutex, the log, the counters and the gate, which the callbacks reach
  // through `this`. Members are destroyed in reverse order, so those outlive the server.
  Server srv_;
  std::unique_ptr<ipc::UnixListener> listener_;
  std::thread serve_;
  std::optional<tarnd::Error> serve_err_;
};

struct LineCase {
  std::string send;
  std::string want;  // empty: no answer at all
};

// Sends each case followed by a "rozo" marker and checks that exactly the
// wanted line (or nothing) comes back. Requests may be answered in any order
// (they run concurrently), so a stray answer shows up in a later case.
void CheckLines(RpcClient& c, const std::vector<LineCase>& cases) {
  for (const auto& k : cases) {
    // A failed ASSERT leaves only this helper: the test that called it goes on with its next
    // statement.
    ASSERT_TRUE(c.SendLine(k.send));
    ASSERT_TRUE(c.SendLine(R"({"id":"mark","method":"rozo"})"));
    // A multiset, so that an answer sent twice makes the comparison fail instead of being merged
    // with the first.
    std::multiset<std::string> got;
    bool mark = false;
    // Reads until the marker and the wanted line are both there, in either order. When nothing is
    // wanted, the marker alone ends the loop.
    while (!mark || (!k.want.empty() && !got.contains(k.want))) {
      auto line = c.ReadLine();
      ASSERT_TRUE(line) << "no answer to " << k.send;
      // Only the first marker is taken out. A second one would land in `got` and fail the case as
      // an extra answer.
      if (*line == R"({"id":"mark","result":"pong"})" && !mark) {
        mark = true;
      } else {
        got.insert(*line);
      }
    }
    std::multiset<std::string> want;
    if (!k.want.empty()) want.insert(k.want);
    EXPECT_EQ(got, want) << "for " << k.send;
  }
}

const std::vector<LineCase>& ProtocolCases() {
  static const std::vector<LineCase> cases = {
      {R"({"method":"rozo"})", ""},
      {R"({"id":7,"method":"rozo"})", R"({"id":7,"result":"pong"})"},
      {R"({"id":"a","method":"rozo"})", R"({"id":"a","result":"pong"})"},
      {R"({"id":null,"method":"rozo"})", R"({"id":null,"result":"pong"})"},
      {R"({"id":12345678901234567890123,"method":"rozo"})",
       R"({"id":12345678901234567890123,"result":"pong"})"},
      {R"({"id":1.50e+3,"method":"rozo"})", R"({"id":1.50e+3,"result":"pong"})"},
      {R"({"id":1e400,"method":"rozo"})", R"({"id":1e400,"result":"pong"})"},
      {"{\"id\":[\"\xff\",\"\\ud800\"],\"method\":\"rozo\"}",
       "{\"id\":[\"\xEF\xBF\xBD\",\"\\ufffd\"],\"result\":\"pong\"}"},
      {R"({ "id" : { "z" : [1, "a b"], "a" : -0 }, "method":"rozo"})",
       R"({"id":{"z":[1,"a b"],"a":-0},"result":"pong"})"},
      {"{\"id\":8,\"method\":\"rozo\"}\r\r", R"({"id":8,"result":"pong"})"},
      {"", ""},
      {"\r", ""},
      {"not json", ""},
      {"[1,2]", ""},
      {R"({"id":9,"method":5})", ""},
      {R"({"id":10,"method":"nope"})", ErrorLine("10", "UNKNOWN_METHOD", "unknown method nope")},
      {R"({"id":11,"method":"fail"})",
       R"({"id":11,"result":null,"error":{"code":"NOT_FOUND","message":"no target t1","hint":"check the id"}})"},
      {R"({"id":12,"method":"plain"})", R"({"id":12,"result":null,"error":{"message":"disk full"}})"},
      {R"({"id":13,"method":"boom"})", ErrorLine("13", "INTERNAL", "internal error in boom: kaboom")},
      {R"({"id":14,"method":"badutf8"})",
       ErrorLine("14", "INTERNAL",
                 "could not encode the result: [json.exception.type_error.316] invalid UTF-8 "
                 "byte at index 0: 0xFF")},
      {R"({"id":15,"method":"echo"})", R"({"id":15,"result":{}})"},
      {R"({"id":16,"method":"echo","params":{"b":1,"a":[true]}})",
       R"({"id":16,"result":{"b":1,"a":[true]}})"},
      {R"({"id":17,"method":"echo","params":null})", R"({"id":17,"result":null})"},
      {R"({"id":18,"method":"hello"})", R"({"id":18,"result":{"name":"test","mode":"service"}})"},
      {R"({"id":19,"method":"boom"})", ErrorLine("19", "INTERNAL", "internal error in boom: kaboom")},
  };
  return cases;
}

TEST_F(ServerTest, ProtocolOnAnAuthenticatedSocket) {
  RpcClient c = Authed();
  CheckLines(c, ProtocolCases());
  // A token authenticates the client but doesn't make the connection trusted, so shutdown stays
  // forbidden and OnShutdown must not have run.
  CheckLines(c, {{R"({"id":20,"method":"shutdown"})",
                  ErrorLine("20", "FORBIDDEN", "shutdown is only allowed for the app's own engine")},
                 {R"({"id":21,"method":"trusted"})", R"({"id":21,"result":false})"}});
  EXPECT_TRUE(Logged("panic in boom: kaboom\nstd::runtime_error"));
  EXPECT_EQ(shutdowns_, 0);
}

// The app's own connection over a pair of pipes: trusted from the start.
TEST_F(ServerTest, TrustedConnectionOverPipes) {
  // In each pair index 0 is the reading end and index 1 the writing end. The server gets to_srv[0]
  // and from_srv[1], the client the other two.
  int to_srv[2], from_srv[2];
  ASSERT_EQ(::pipe(to_srv), 0);
  ASSERT_EQ(::pipe(from_srv), 0);
  std::atomic<bool> closed{false};
  // ServeConn returns only when the connection has ended, so it needs a thread of its own while
  // the test plays the client.
  std::thread t([&] {
    srv_.ServeConn(to_srv[0], from_srv[1], [&] {
      closed = true;
      ::close(to_srv[0]);
      ::close(from_srv[1]);
    }, true);
  });
  RpcClient c(from_srv[0], to_srv[1], true);
  CheckLines(c, ProtocolCases());
  // A trusted connection needs no token: auth without parameters succeeds, although the same call
  // on an untrusted socket is refused.
  CheckLines(c, {{R"({"id":"t","method":"trusted"})", R"({"id":"t","result":true})"},
                 {R"({"id":"u","method":"auth"})", R"({"id":"u","result":{"name":"test","mode":"service"}})"}});
  EXPECT_EQ(srv_.Clients(), 1);

  // No limit on requests in flight: 100 at once, each held at the gate.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(c.SendLine(R"({"method":"block"})"));
  // Had the limit of 64 for sockets applied here, the count would stop at 64 and this would time
  // out.
  EXPECT_TRUE(Eventually([&] { return gate_.started == 100; }));
  // Answered while the 100 requests are still held, so shutdown doesn't wait for requests in
  // flight.
  CheckLines(c, {{R"({"id":"s","method":"shutdown"})", R"({"id":"s","result":true})"}});
  EXPECT_TRUE(Eventually([&] { return shutdowns_ == 1; }));

  // The end of input ends the connection: OnShutdown again, and the held
  // requests see their context cancelled.
  c.CloseWrite();
  t.join();
  EXPECT_TRUE(closed);
  // One call came from the shutdown method, the second from the end of input.
  EXPECT_EQ(shutdowns_, 2);
  // The gate was never opened, so each of the 100 waits can end only through its cancelled
  // context.
  EXPECT_TRUE(Eventually([&] { return gate_.cancelled == 100; }));
  EXPECT_EQ(srv_.Clients(), 0);
}

// An untrusted connection over pipes whose reading end is gone: the answer
// fails with EPIPE and the connection ends; the process lives on.
TEST_F(ServerTest, AnswerToAVanishedPipeReaderEndsTheConnection) {
  int to_srv[2], from_srv[2];
  ASSERT_EQ(::pipe(to_srv), 0);
  ASSERT_EQ(::pipe(from_srv), 0);
  ::close(from_srv[0]);
  const std::string line = R"({"id":1,"method":"rozo"})" "\n";
  // Written before the server runs, from the same thread. That works because so short a line fits
  // into the pipe's buffer.
  ASSERT_EQ(::write(to_srv[1], line.data(), line.size()), ssize_t(line.size()));
  // Runs on the test's own thread, so a connection that failed to end would hang the test.
  // to_srv[1] is still open, so the return can't come from the end of input; it must come from the
  // failed write.
  srv_.ServeConn(to_srv[0], from_srv[1], nullptr, false);
  for (int fd : {to_srv[0], to_srv[1], from_srv[1]}) ::close(fd);
  EXPECT_EQ(srv_.Clients(), 0);
}

// The app's own connection over a pipe pair or a socket pair, as the tests
// below need it: the server serves it on a thread of its own until the test
// closes its sending side (or the connection fails).
struct TrustedPair {
  Server& srv;
  int to_srv[2] = {-1, -1};    // the server reads [0]
  int from_srv[2] = {-1, -1};  // the server writes [1]
  std::thread serve;

  TrustedPair(Server& s, bool sockets, int send_buffer = 0) : srv(s) {
    if (sockets) {
      int sv[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      if (send_buffer > 0) {
        ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
      }
      to_srv[0] = from_srv[1] = sv[0];
      to_srv[1] = from_srv[0] = sv[1];
    } else {
      EXPECT_EQ(::pipe2(to_srv, O_CLOEXEC), 0);
      EXPECT_EQ(::pipe2(from_srv, O_CLOEXEC), 0);
    }
    const int before = srv.Clients();
    serve = std::thread([this] { srv.ServeConn(to_srv[0], from_srv[1], nullptr, true); });
    EXPECT_TRUE(Eventually([&] { return srv.Clients() > before; }));
  }
  ~TrustedPair() {
    // The end of the app's input ends the connection.
    if (to_srv[1] == from_srv[0]) {
      ::shutdown(to_srv[1], SHUT_WR);
    } else {
      ::close(to_srv[1]);
    }
    serve.join();
    std::set<int> fds = {to_srv[0], from_srv[0], from_srv[1]};
    if (to_srv[1] != from_srv[0]) fds.erase(to_srv[1]);  // closed above
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  RpcClient Client() { return RpcClient(from_srv[0], to_srv[1], false); }
};

// Events are written by the thread that emits them whenever the connection
// is idle. When the app stops reading, the descriptor fills and the rest is
// queued for the writer task, then dropped once the queue is full: the
// emitting thread (the engine, holding its lock) never waits, and what
// arrives arrives whole and in order.
TEST_F(ServerTest, AReaderThatStopsReadingNeverBlocksTheEngine) {
  for (bool sockets : {false, true}) {
    SCOPED_TRACE(sockets ? "socket pair" : "pipes");
    TrustedPair pair(srv_, sockets);
    const std::string pad(3000, 'x');
    constexpr int kLone = 150;  // more than the descriptor holds
    constexpr int kEvents = kLone + 1000;
    std::atomic<bool> done{false};
    std::thread engine([&] {
      for (int i = 0; i < kEvents; ++i) {
        srv_.Broadcast("n", ojson{{"p", 0}, {"n", i}, {"pad", pad}});
        // Apart, so that the engine writes each itself, then a stream.
        if (i < kLone) std::this_thread::sleep_for(2ms);
      }
      done = true;
    });
    EXPECT_TRUE(Eventually([&] { return done.load(); }));
    if (!done) ::close(pair.from_srv[0]);  // frees a blocked engine thread
    engine.join();

    RpcClient c = pair.Client();
    std::vector<int> got;
    while (auto line = c.ReadLine(300ms)) {
      ojson j = ojson::parse(*line, nullptr, false);
      ASSERT_TRUE(j.contains("data")) << line->substr(0, 100);
      got.push_back(j["data"]["n"]);
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), 0);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
    // The descriptor's buffer and the whole queue were filled; the rest missed.
    EXPECT_GT(got.size(), kOutQueueLines);
    EXPECT_LT(got.size(), size_t(kEvents));
    EXPECT_EQ(c.Call("rozo")["result"], "pong");
  }
}

// Several threads emit events while requests are answered, and the app
// reads in fits and starts: lines are written by their producers and, when
// the descriptor is full, by the writer task. Each producer's events arrive
// in its order, every response arrives, and no line is torn.
TEST_F(ServerTest, LinesKeepTheirOrderAcrossDirectWritesAndTheWriter) {
  for (bool sockets : {false, true}) {
    SCOPED_TRACE(sockets ? "socket pair" : "pipes");
    TrustedPair pair(srv_, sockets, 4096);
    constexpr int kProducers = 4;
    constexpr int kEvents = 1500;
    constexpr int kRequests = 600;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kEvents; ++i) {
          srv_.Broadcast("n", ojson{{"p", p}, {"n", i}});
          if (i % 25 == 0) std::this_thread::sleep_for(2ms);  // lone ones too
        }
      });
    }
    RpcClient c = pair.Client();
    const std::string pad(1000, 'y');
    std::thread requests([&] {
      for (int i = 0; i < kRequests; ++i) {
        ASSERT_TRUE(c.SendLine(fmt::format(
            R"({{"id":{},"method":"echo","params":{{"i":{},"pad":"{}"}}}})", i, i, pad)));
      }
    });
    std::map<int, std::vector<int>> events;
    std::set<int> answered;
    std::mt19937 rng(7);
    int lines = 0;
    while (auto line = c.ReadLine(500ms)) {
      if (++lines % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 5));
      ojson j = ojson::parse(*line, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << line->substr(0, 100);
      if (j.contains("event")) {
        events[j["data"]["p"]].push_back(j["data"]["n"]);
      } else {
        EXPECT_TRUE(answered.insert(j["id"].get<int>()).second);
        EXPECT_EQ(j["result"]["i"], j["id"]);
      }
    }
    requests.join();
    for (auto& t : producers) t.join();
    EXPECT_EQ(answered.size(), size_t(kRequests));
    for (int p = 0; p < kProducers; ++p) {
      const auto& got = events[p];
      EXPECT_FALSE(got.empty()) << p;
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << p;
      EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << p;
    }
  }
}

// An event for an app whose end of the pipe is gone fails the write and
// ends the connection; the emitting thread, where SIGPIPE is not blocked,
// does not take the process down.
TEST_F(ServerTest, EventToAVanishedPipeReaderEndsTheConnection) {
  TrustedPair pair(srv_, false);
  ::close(pair.from_srv[0]);
  pair.from_srv[0] = -1;
  srv_.Broadcast("tick", ojson{{"n", 1}});
  EXPECT_TRUE(Eventually([&] { return srv_.Clients() == 0 && shutdowns_ == 1; }));
}

TEST_F(ServerTest, BeforeAuthenticationOnlyBuiltinsAnswer) {
  RpcClient c = Dial();
  // The id is sent as a string, hence the quotes inside the argument. The five challenge cases
  // share this answer: 31 digits are too few, 33 lie within the range but are an odd number, g is
  // no hex digit, and the last two have no nonce string at all.
  const std::string bad_nonce =
      ErrorLine("\"n\"", "BAD_PARAMS", "auth.challenge needs a nonce of 32 to 128 hex digits");
  // An unfinished request: each case appends its params and the closing brace.
  const std::string challenge = R"({"id":"n","method":"auth.challenge","params":)";
  // Before authentication requests are answered one at a time, in order.
  const LineCase cases[] = {
      {R"({"id":"a","method":"targets.list"})", ErrorLine(R"("a")", "AUTH", "authenticate first")},
      {R"({"id":"b","method":"echo"})", ErrorLine(R"("b")", "AUTH", "authenticate first")},
      {R"({"id":"r","method":"rozo"})", R"({"id":"r","result":"pong"})"},
      {R"({"id":"h","method":"hello"})", R"({"id":"h","result":{"name":"test","mode":"service"}})"},
      {R"({"id":"s","method":"shutdown"})",
       ErrorLine(R"("s")", "FORBIDDEN", "shutdown is only allowed for the app's own engine")},
      {challenge + R"({"nonce":")" + std::string(31, 'a') + "\"}}", bad_nonce},
      {challenge + R"({"nonce":")" + std::string(33, 'a') + "\"}}", bad_nonce},
      {challenge + R"({"nonce":")" + std::string(32, 'g') + "\"}}", bad_nonce},
      {challenge + R"({"nonce":5}})", bad_nonce},
      {challenge + R"("junk"})", bad_nonce},
      {R"({"id":"p","method":"auth","params":{"proof":"ab","pid":1}})",
       ErrorLine(R"("p")", "AUTH", "not allowed: call auth.challenge first")},
      {R"({"id":"t","method":"auth","params":{"token":"wrong"}})",
       ErrorLine(R"("t")", "AUTH", kMismatch)},
      {R"({"id":"e","method":"auth"})", ErrorLine(R"("e")", "AUTH", kMismatch)},
  };
  // The 13 cases must stay within the 16 requests that a connection may send before it
  // authenticates. A longer table would need a second connection.
  for (const auto& k : cases) {
    ASSERT_TRUE(c.SendLine(k.send));
    EXPECT_EQ(c.ReadLine(), k.want);
  }
  // Clients() counts authenticated connections, so this open one doesn't show.
  EXPECT_EQ(srv_.Clients(), 0);
}

TEST_F(ServerTest, AuthenticationAttempts) {
  const long long me = ::getpid();
  struct Case {
    const char* name;
    // Takes the fixture as a parameter because the lambdas don't capture `this`. Each case dials a
    // connection of its own, so a spent challenge or a failed attempt can't affect the next case.
    std::function<void(ServerTest&)> run;
  } cases[] = {
      {"proof", [](ServerTest& t) {
         RpcClient c = t.Dial();
         auto r = c.Authenticate(kToken);
         ASSERT_TRUE(r);
         EXPECT_EQ((*r)["result"], (ojson{{"name", "test"}, {"mode", "service"}}));
         EXPECT_EQ(c.Call("echo", ojson{{"x", 1}})["result"], (ojson{{"x", 1}}));
       }},
      {"token in clear", [](ServerTest& t) {
         RpcClient c = t.Dial();
         EXPECT_EQ(c.Call("auth", ojson{{"token", kToken}})["result"]["name"], "test");
         EXPECT_EQ(c.Call("echo")["result"], ojson::object());
       }},
      {"wrong token", [](ServerTest& t) {
         RpcClient c = t.Dial();
         auto r = c.Authenticate(std::string(64, 'f'));
         EXPECT_FALSE(r);  // the server's proof does not match either
         EXPECT_EQ(c.Call("echo")["error"]["message"], "authenticate first");
       }},
      {"wrong proof, then the challenge is spent", [me](ServerTest& t) {
         RpcClient c = t.Dial();
         std::string nc(64, 'a');
         ojson ch = c.Call("auth.challenge", ojson{{"nonce", nc}});
         ASSERT_TRUE(ch["result"].is_object());
         // A proof of the right length but with the wrong value. The failed attempt still uses up
         // the challenge, as the next call shows.
         EXPECT_EQ(c.Call("auth", ojson{{"proof", std::string(64, '0')}, {"pid", me}})["error"]["message"],
                   kMismatch);
         // Computed from the right token, both nonces and the real process id, so it would have
         // been accepted as the first attempt. It is refused only because the challenge is gone.
         std::string good = ClientProof(kToken, nc, ch["result"]["nonce"].get<std::string>(), me);
         EXPECT_EQ(c.Call("auth", ojson{{"proof", good}, {"pid", me}})["error"]["message"],
                   "not allowed: call auth.challenge first");
       }},
      {"replayed proof", [me](ServerTest& t) {
         RpcClient a = t.Dial();
         std::string nc(64, 'b');
         ojson ch = a.Call("auth.challenge", ojson{{"nonce", nc}});
         std::string proof = ClientProof(kToken, nc, ch["result"]["nonce"].get<std::string>(), me);
         EXPECT_EQ(a.Call("auth", ojson{{"proof", proof}, {"pid", me}})["result"]["name"], "test");
         // Again on the same connection: the challenge was used up.
         EXPECT_EQ(a.Call("auth", ojson{{"proof", proof}, {"pid", me}})["error"]["message"],
                   "not allowed: call auth.challenge first");
         // On another connection with the same client nonce: a new server nonce.
         RpcClient b = t.Dial();
         // b must ask for a challenge of its own; without one the refusal would be "call
         // auth.challenge first" and would say nothing about the replayed proof.
         ASSERT_TRUE(b.Call("auth.challenge", ojson{{"nonce", nc}})["result"].is_object());
         EXPECT_EQ(b.Call("auth", ojson{{"proof", proof}, {"pid", me}})["error"]["message"],
                   kMismatch);
       }},
      {"proof made for another process", [me](ServerTest& t) {
         RpcClient c = t.Dial();
         // The token is right, so the proof itself holds, but it names process me + 1 while the
         // socket reports me as the peer. The client helper succeeds in the exchange, and the
         // refusal arrives in the answer.
         auto r = c.Authenticate(kToken, me + 1);
         ASSERT_TRUE(r);
         EXPECT_EQ((*r)["error"],
                   (ojson{{"code", "AUTH"},
                          {"message", "not allowed: the proof was made for another process"}}));
         EXPECT_TRUE(t.Logged(fmt::format(
             "rpc: auth from pid {} claimed pid {} (a relayed proof?); refused", me, me + 1)));
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.run(*this);
  }
}

// The token is read through Token on every attempt: a file that is empty,
// blank or unreadable means there is none.
TEST_F(ServerTest, TokenFileProblemsRefuseEveryone) {
  const std::string file = dir_ + "/token";
  // Replaces the fixture's callback before the first Dial. Reading with >> skips white space and
  // stops at the next one, so a blank file gives an empty string, and so does a file that can't be
  // read.
  srv_.Token = [file] {
    std::ifstream in(file);
    std::string t;
    in >> t;
    return t;
  };
  struct {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      {"missing", [&] { std::filesystem::remove(file); }},
      {"empty", [&] { std::ofstream(file).flush(); }},
      {"blank", [&] { std::ofstream(file) << " \n\t\n"; }},
      {"a folder", [&] {
         std::filesystem::remove(file);
         std::filesystem::create_directory(file);
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The case before may have left a file or a folder at this path; remove_all handles both, and
    // a missing path too.
    std::filesystem::remove_all(file);
    k.prepare();
    RpcClient c = Dial();
    EXPECT_EQ(c.Call("auth.challenge", ojson{{"nonce", std::string(32, 'a')}})["error"],
              (ojson{{"code", "AUTH"},
                     {"message", "not allowed: the service has no token (reinstall the service "
                                 "from the app)"}}));
    EXPECT_EQ(c.Call("auth", ojson{{"token", ""}})["error"]["message"], kMismatch);
    EXPECT_EQ(c.Call("echo")["error"]["message"], "authenticate first");
  }
  // A token written later is picked up at once.
  std::filesystem::remove_all(file);
  // The temporary stream is closed at the end of the statement, so the token is on disk before the
  // client dials. The newline is dropped again by the >> in the callback.
  std::ofstream(file) << kToken << "\n";
  RpcClient c = Dial();
  EXPECT_TRUE(c.Authenticate(kToken));
  EXPECT_EQ(c.Call("rozo")["result"], "pong");
}

TEST_F(ServerTest, LineLimits) {
  auto line_of = [](size_t size) {
    // {"id":1,"method":"len","params":"xxx..."} padded to exactly `size` bytes.
    std::string head = R"({"id":1,"method":"len","params":")";
    // The 2 stands for the closing quote and brace. The head has 33 bytes, so a line of 70000
    // bytes holds 69965 x's.
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  {
    RpcClient c = Dial();
    ASSERT_TRUE(c.SendLine(line_of(kMaxLineBeforeAuth)));  // at the limit: read, then gated
    EXPECT_EQ(c.ReadLine(), ErrorLine("1", "AUTH", "authenticate first"));
    // 70000 bytes lie over the limit of 65536 before authentication but far below the one after
    // it, so the same line closes this connection and is answered on the next.
    ASSERT_TRUE(c.SendLine(line_of(70000)));
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_TRUE(Logged(
        "rpc: closing an unauthenticated connection that sent a line over 65536 bytes"));
  }
  {
    RpcClient c = Authed();
    ASSERT_TRUE(c.SendLine(line_of(70000)));
    // A failed read becomes JSON null, so the comparison below fails cleanly instead of the parser
    // throwing.
    auto r = ojson::parse(c.ReadLine().value_or("null"));
    const std::string params_start = R"({"id":1,"method":"len","params":)";
    // The params text is the line without its first 32 bytes and without the last brace: 70000 -
    // 32 - 1 = 69967, which is the 69965 x's and their two quotes.
    EXPECT_EQ(r["result"], 70000 - params_start.size() - 1);
    // Exactly at the limit without the CR, so this one byte makes the line too long.
    ASSERT_TRUE(c.SendLine(line_of(kMaxLineAfterAuth) + "\r"));  // CRs count
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_TRUE(Logged("rpc: closing a connection that sent a line over 33554432 bytes"));
  }
}

TEST_F(ServerTest, SeventeenthUnauthenticatedRequestCloses) {
  RpcClient c = Dial();
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(c.SendLine(R"({"id":1,"method":"rozo"})"));
    EXPECT_EQ(c.ReadLine(), R"({"id":1,"result":"pong"})") << i;
  }
  // Lines that are no requests do not count; notifications do.
  ASSERT_TRUE(c.SendLine("garbage"));
  // The 17th request. It has no id and would get no answer, so the closed connection is the sign
  // that it was counted.
  ASSERT_TRUE(c.SendLine(R"({"method":"rozo"})"));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(Logged("rpc: closing a connection that sent 16 requests without authenticating"));
}

TEST_F(ServerTest, PreAuthenticationTimeout) {
  // Set before the first Dial, because the accept thread starts there and reads it from then on.
  srv_.PreAuthTimeout = 300ms;
  // Opened before the idle connection, so by the time that one is closed this one has also passed
  // the 300ms.
  RpcClient authed = Authed();
  RpcClient idle = Dial();
  EXPECT_EQ(idle.Call("rozo")["result"], "pong");
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(Logged("rpc: closing a connection that did not authenticate in 300ms"));
  // The authenticated connection, older than the time-out, stays.
  EXPECT_EQ(authed.Call("rozo")["result"], "pong");
}

TEST_F(ServerTest, SeventeenthPendingConnectionPushesOutTheOldest) {
  std::vector<RpcClient> conns;
  for (int i = 0; i < 17; ++i) {
    conns.push_back(Dial());
    // Answered means accepted: the server now knows them in this order.
    ASSERT_EQ(conns.back().Call("rozo")["result"], "pong") << i;
  }
  EXPECT_TRUE(conns[0].WaitClosed());
  for (int i = 1; i < 17; ++i) EXPECT_EQ(conns[i].Call("rozo")["result"], "pong") << i;
  // An authenticated connection leaves the pending list and is never pushed
  // out: two newcomers later, the oldest unauthenticated one goes.
  ASSERT_EQ(conns[1].Call("auth", ojson{{"token", kToken}})["result"]["name"], "test");
  // After the first push-out 16 connections were pending, 1 to 16. Authenticating number 1 leaves
  // 15, so the first newcomer fits as the 16th and the second pushes out number 2.
  for (int i = 0; i < 2; ++i) {
    conns.push_back(Dial());
    ASSERT_EQ(conns.back().Call("rozo")["result"], "pong");
  }
  EXPECT_TRUE(conns[2].WaitClosed(2s));
  EXPECT_EQ(conns[3].Call("rozo")["result"], "pong");
  EXPECT_EQ(conns[1].Call("rozo")["result"], "pong");
}

TEST_F(ServerTest, ConnectionLimit) {
  std::vector<RpcClient> conns;
  for (int i = 0; i < 128; ++i) {
    conns.push_back(Dial());
    // Authenticates before the next one dials, so the pending list never comes near its own limit
    // and only the limit on clients is tested.
    ASSERT_EQ(conns.back().Call("auth", ojson{{"token", kToken}})["result"]["name"], "test") << i;
  }
  EXPECT_EQ(srv_.Clients(), 128);
  RpcClient extra = Dial();
  EXPECT_TRUE(extra.WaitClosed());
  EXPECT_TRUE(Logged("rpc: refusing a connection: 128 clients are connected already"));
  conns.pop_back();
  // Destroying the client closes its end, but the server notices that on its own thread. Dialing
  // without this wait could still be refused.
  ASSERT_TRUE(Eventually([&] { return srv_.Clients() == 127; }));
  RpcClient again = Dial();
  EXPECT_EQ(again.Call("rozo")["result"], "pong");
}

TEST_F(ServerTest, InFlightLimitOnASocket) {
  RpcClient c = Authed();
  // One more than the 64 slots. The requests share one id, so the answers below are equal and may
  // come in any order.
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(c.SendLine(R"({"id":"b","method":"block"})"));
  ASSERT_TRUE(Eventually([&] { return gate_.started == 64; }));
  // The reader waits for a free slot: the 65th is not started meanwhile.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gate_.started, 64);
  gate_.Open();
  for (int i = 0; i < 65; ++i) EXPECT_EQ(c.ReadLine(), R"({"id":"b","result":true})") << i;
  EXPECT_EQ(gate_.started, 65);
}

// A client that sends requests and never reads: the server stops reading from
// it once its queue and request slots are full, and serves everybody else.
TEST_F(ServerTest, SlowReaderNeitherBlocksOthersNorGrows) {
  RpcClient slow = Authed();
  RpcClient other = Authed();
  // On its own thread, because SendLine can block once the server has stopped reading and the
  // socket buffers are full.
  std::thread flood([&] {
    for (int i = 0; i < 3000; ++i) {
      if (!slow.SendLine(R"({"id":1,"method":"big"})")) return;
    }
  });
  // With this many answers produced and none read, the slow connection is well backed up before
  // the other one is tested.
  ASSERT_TRUE(Eventually([&] { return big_calls_ >= int(kOutQueueLines); }));
  for (int i = 0; i < 600; ++i) {
    srv_.Broadcast("tick", ojson{{"n", i}});
    // Reading each event before the next is sent keeps this client's queue short, so a delay here
    // could come only from the slow one.
    ASSERT_EQ(other.ReadLine(), fmt::format(R"({{"event":"tick","data":{{"n":{}}}}})", i));
  }
  for (int i = 0; i < 50; ++i) ASSERT_EQ(other.Call("rozo")["result"], "pong");
  // Bounded: the queue, the requests in flight and what the kernel buffers.
  EXPECT_LE(big_calls_, int(kOutQueueLines) + 64 + 40);
  ::shutdown(slow.fd(), SHUT_RDWR);
  // The shutdown above must come first: it makes a blocked SendLine fail, which ends the loop in
  // the thread.
  flood.join();
  EXPECT_TRUE(Eventually([&] { return srv_.Clients() == 1; }));
}

TEST_F(ServerTest, ServeEndsWhenTheListenerClosesAndConnectionsStay) {
  RpcClient c = Authed();
  listener_->Close();
  // After this join serve_err_ may be read. It also leaves serve_ not joinable, which TearDown
  // checks.
  serve_.join();
  ASSERT_TRUE(serve_err_);
  EXPECT_EQ(serve_err_->message(), "accept: the listener is closed");
  EXPECT_EQ(c.Call("rozo")["result"], "pong");
}

TEST_F(ServerTest, EventsGoToAuthenticatedConnectionsOnly) {
  RpcClient authed = Authed();
  RpcClient anon = Dial();
  // The answer proves that the server has accepted this connection, so its missing the events
  // can't be put down to a late accept.
  ASSERT_EQ(anon.Call("rozo")["result"], "pong");
  EXPECT_EQ(srv_.Clients(), 1);
  srv_.Broadcast("route", ojson{{"target", "t1"}, {"hops", {1, 2}}});
  // 0xfe is not valid UTF-8, so this event can't be encoded. It must be logged and reach nobody,
  // without harming the connection or the event before it.
  srv_.Broadcast("bad", ojson(std::string("\xfe")));
  EXPECT_EQ(authed.ReadLine(), R"({"event":"route","data":{"target":"t1","hops":[1,2]}})");
  EXPECT_TRUE(Logged("event bad: "));
  // Anything queued before this answer would arrive first.
  EXPECT_EQ(anon.Call("rozo")["result"], "pong");
  EXPECT_TRUE(anon.events().empty());
  EXPECT_EQ(authed.Call("rozo")["result"], "pong");
  EXPECT_TRUE(authed.events().empty());
}

}  // namespace
}  // namespace tarnd::rpc

/*
 * Drives live servers over real loopback sockets and checks the raw bytes that come back, so
 * parsing, limits and shutdown are tested end to end. RawClient sends hand-written requests and
 * reads until the server closes or a time limit passes. EchoServer wraps a Server whose handler
 * records requests on the server's thread, while TestStream lets the test feed a streaming reply.
 * State that both threads touch sits behind a mutex in those two helpers. Several checks depend on
 * timing, so the sleeps and read limits must stay in proportion to the server's timeouts.
 */
#include "httpd/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnd::httpd {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A raw TCP client, so that tests can send what no well-behaved client would.
class RawClient {
 public:
  // Connects at once and keeps the outcome for connected(). Success means only that the kernel
  // finished the handshake; the server may not have accepted the connection yet, and may still
  // close it.
  RawClient(uint16_t port, bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(port);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(port);
      len = sizeof *a;
    }
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // True only if the whole of `data` was taken; a partial send counts as failure. MSG_NOSIGNAL
  // makes a send to a closed connection return an error, where SIGPIPE would end the test program.
  bool Send(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Everything the server sends until it closes, or until `limit` passes.
  std::string ReadAll(milliseconds limit = milliseconds(5000)) {
    std::string out;
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // Recomputed on each pass so that the limit covers the whole call, not the gap between two
      // pieces. The cast rounds 0.4 ms down to 0, and a negative timeout would make poll wait
      // forever, hence the floor of 1.
      int left = static_cast<int>(
          std::chrono::duration_cast<milliseconds>(end - Clock::now()).count());
      // Running out of time leaves closed_ alone. That is how callers tell a quiet connection from
      // an ended one, and they may call ReadAll again for whatever arrives later.
      if (::poll(&p, 1, std::max(left, 1)) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // 0 is an orderly close and a negative result an error such as a reset; both count as closed
      // by the server.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

// The status code of a raw response ("HTTP/1.1 431 ..." -> 431); 0 if none.
int StatusOf(const std::string& response) {
  if (!response.starts_with("HTTP/1.")) return 0;
  // The number starts at offset 9: "HTTP/1." is 7 characters, then come the minor version digit
  // and a space.
  return std::atoi(response.c_str() + 9);
}

// Everything after the first blank line, or "" when there is none. Chunked framing is not removed.
std::string BodyOf(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// A server that echoes what it saw of each request.
struct EchoServer {
  std::mutex mu;
  std::vector<Request> seen;
  // Declared last so that it is destroyed first: the server has stopped before `seen` and `mu`,
  // which its handler uses, go away.
  std::unique_ptr<Server> srv;

  // Replaces any handler in `o`. A failed start is recorded but cannot end the test from a
  // constructor, so tests assert `srv` themselves before going on.
  explicit EchoServer(ServerOptions o = {}) {
    o.handler = [this](const Request& req) {
      // Thrown before the request is recorded, so a failed request does not show up in `seen`.
      if (req.path == "/fail") throw std::runtime_error("no figures");
      std::lock_guard lock(mu);
      seen.push_back(req);
      return Response{200, {{"Content-Type", "text/plain"}, {"X-Path", req.path}},
                      "saw " + req.method + " " + req.path + " body=" + req.body};
    };
    auto s = Server::Start(std::move(o));
    EXPECT_TRUE(s) << s.error().message();
    if (s) srv = std::move(*s);
  }
  uint16_t port() const { return srv ? srv->port() : 0; }
  // One request on a connection of its own. Requests that expect a normal reply send "Connection:
  // close"; on a connection kept alive, ReadAll would wait on for more until `limit`.
  std::string Exchange(const std::string& raw, milliseconds limit = milliseconds(5000)) {
    RawClient c(port());
    EXPECT_TRUE(c.connected());
    c.Send(raw);
    return c.ReadAll(limit);
  }
  // Returns a copy taken under the lock, so the caller can inspect it while the server's thread
  // adds more; an empty Request when nothing was recorded.
  Request Last() {
    std::lock_guard lock(mu);
    return seen.empty() ? Request{} : seen.back();
  }
};

// A stream fed from the test's thread.
class TestStream : public Stream {
 public:
  void Open(std::function<void()> wake) override {
    std::lock_guard lock(mu);
    this->wake = std::move(wake);
  }
  bool Next(std::string& out) override {
    std::lock_guard lock(mu);
    ++asked;
    // Hands over all text pushed since the last call in one piece, so several pushes may arrive as
    // one chunk.
    out.swap(pending);
    pending.clear();
    return !ended;
  }
  // Adds text from the test's thread and wakes the server. Before Open there is no wake to call,
  // and the text simply waits for the first Next.
  void Push(const std::string& text, bool end = false) {
    std::function<void()> w;
    {
      std::lock_guard lock(mu);
      pending += text;
      ended = end;
      // Copied under the lock but called after its release: Next takes the same mutex, so a wake
      // that led straight to Next would otherwise deadlock.
      w = wake;
    }
    if (w) w();
  }
  std::mutex mu;
  std::function<void()> wake;
  std::string pending;
  bool ended = false;
  int asked = 0;
};

TEST(HttpServer, StreamsChunksAsTheyAreWokenWithoutAskingMeanwhile) {
  std::weak_ptr<TestStream> weak;
  ServerOptions o;
  o.handler = [&](const Request& req) {
    auto st = std::make_shared<TestStream>();
    // Only a weak reference stays with the test, so once the handler has returned, the stream
    // lives just as long as the server holds it.
    weak = st;
    // Filled before Open is called, so the first Next already has "q=a b\n" to send without a
    // wake.
    if (const std::string* q = req.arg("q")) st->pending = "q=" + *q + "\n";
    return Response{200, {{"Content-Type", "text/event-stream"}}, "", st};
  };
  auto srv = Server::Start(std::move(o));
  ASSERT_TRUE(srv) << srv.error().message();
  RawClient c((*srv)->port());
  ASSERT_TRUE(c.Send("GET /events?q=a%20b HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // The reply does not end here, so this returns when its 300 ms are over. That also lets the
  // server finish its first round of Next before `asked` is sampled.
  std::string got = c.ReadAll(milliseconds(300));
  EXPECT_EQ(StatusOf(got), 200) << got;
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  EXPECT_NE(got.find("q=a b\n"), std::string::npos) << got;
  auto st = weak.lock();
  ASSERT_TRUE(st);
  int asked;
  {
    std::lock_guard lock(st->mu);
    asked = st->asked;
  }
  // Nothing new: the connection sleeps and the stream is not asked again.
  std::this_thread::sleep_for(milliseconds(200));
  {
    std::lock_guard lock(st->mu);
    EXPECT_EQ(st->asked, asked);
  }
  st->Push("data: one\n\n");
  got = c.ReadAll(milliseconds(300));
  EXPECT_NE(got.find("data: one\n\n"), std::string::npos) << got;
  st->Push("data: last\n\n", true);
  got = c.ReadAll(milliseconds(1000));
  EXPECT_NE(got.find("data: last"), std::string::npos) << got;
  EXPECT_NE(got.find("0\r\n\r\n"), std::string::npos) << got;  // the chunked end
  st.reset();

  // A stream left sleeping when the server stops is released with it.
  RawClient c2((*srv)->port());
  ASSERT_TRUE(c2.Send("GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  c2.ReadAll(milliseconds(300));
  ASSERT_FALSE(weak.expired());
  // Resets the unique_ptr inside the Expected, which destroys the Server. c2 is still connected,
  // so the release comes from the stop and not from the client leaving.
  srv->reset();
  EXPECT_TRUE(weak.expired());
}

TEST(HttpServer, HandsTheRequestToTheHandlerAndSendsItsReply) {
  EchoServer es;
  ASSERT_TRUE(es.srv);
  std::string r = es.Exchange(
      "GET /metrics?x=1 HTTP/1.1\r\nHost: localhost\r\nOrigin:\r\nX-Two: a\r\nX-Two: b\r\n"
      "Connection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(r), 200) << r;
  EXPECT_NE(r.find("X-Path: /metrics\r\n"), std::string::npos) << r;
  // "saw GET /metrics body=" is 22 bytes: the path reaches the handler without "?x=1", and the
  // body is empty.
  EXPECT_NE(r.find("Content-Length: 22\r\n"), std::string::npos) << r;
  EXPECT_EQ(BodyOf(r), "saw GET /metrics body=");
  Request seen = es.Last();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.version, "HTTP/1.1");
  EXPECT_TRUE(seen.peer.starts_with("127.0.0.1:")) << seen.peer;
  // An empty header is there all the same; names match without case.
  ASSERT_NE(seen.header("origin"), nullptr);
  EXPECT_EQ(*seen.header("origin"), "");
  EXPECT_EQ(*seen.header("x-two"), "a");
  EXPECT_EQ(seen.header("Referer"), nullptr);

  // A handler that throws: 500, and the server goes on.
  r = es.Exchange("GET /fail HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(r), 500) << r;
  // The text of the exception, "no figures", must not reach the client.
  EXPECT_EQ(BodyOf(r), "internal error");

  // HEAD: the headers of the reply without its body.
  r = es.Exchange("HEAD /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(r), 200) << r;
  EXPECT_EQ(BodyOf(r), "");
}

TEST(HttpServer, ListensOnBothLoopbackAddressesAndNeverSharesThePort) {
  ServerOptions o;
  o.bind = Loopback::kBoth;
  EchoServer es(o);
  ASSERT_TRUE(es.srv);
  for (bool v6 : {false, true}) {
    RawClient c(es.port(), v6);
    ASSERT_TRUE(c.connected()) << (v6 ? "::1" : "127.0.0.1");
    c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(StatusOf(c.ReadAll()), 200);
    EXPECT_TRUE(es.Last().peer.starts_with(v6 ? "[::1]:" : "127.0.0.1:")) << es.Last().peer;
  }
  ServerOptions same;
  same.port = es.port();
  auto second = Server::Start(same);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Address already in use");
}

TEST(HttpServer, RefusesOversizedHeadersAndBodies) {
  ServerOptions o;
  o.bodyLimit = 16;
  EchoServer es(o);
  ASSERT_TRUE(es.srv);
  // More than the default headerLimit of 8192 bytes by itself, whether it stands in a header or in
  // the request line.
  const std::string big(9000, 'a');
  const std::string huge(1 << 20, 'a');
  // An empty `body` means the reply's text is not checked. With a cap of 16, lengths of 10 and 17
  // lie on either side of it, and the chunk size "14" is hexadecimal for 20 bytes. The case of
  // 300000000 sends no body at all, so the refusal must come from Content-Length alone.
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"header past 8 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", 431, ""},
      {"many small headers", [] {
         std::string r = "GET / HTTP/1.1\r\nHost: x\r\n";
         for (int i = 0; i < 400; ++i) r += "X-" + std::to_string(i) + ": 0123456789\r\n";
         return r + "\r\n";
       }(), 431, ""},
      {"long request line", "GET /" + big + " HTTP/1.1\r\nHost: x\r\n\r\n", 431, ""},
      {"body within the cap",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"
       "0123456789",
       200, "saw POST / body=0123456789"},
      {"body past the cap", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" +
                                std::string(17, 'b'), 413, "payload too large"},
      {"announced huge body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 300000000\r\n\r\n",
       413, "payload too large"},
      {"chunked body past the cap",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "14\r\n" + std::string(20, 'c') + "\r\n0\r\n\r\n", 413, "payload too large"},
  };
  for (const Case& c : cases) {
    std::string r = es.Exchange(c.request);
    EXPECT_EQ(StatusOf(r), c.status) << c.name << ": " << r.substr(0, 200);
    if (!c.body.empty()) EXPECT_EQ(BodyOf(r), c.body) << c.name;
  }
  // A chunked body that goes on and on is cut off, not read to its end.
  RawClient stream(es.port());
  stream.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Chunk sizes are hexadecimal: "1000" announces the 4096 bytes that follow.
  const std::string chunk = "1000\r\n" + std::string(4096, 'd') + "\r\n";
  bool cut = false;
  // A failing Send is the sign that the server closed the connection; the loop does not read the
  // reply.
  for (int i = 0; i < 1024 && !cut; ++i) cut = !stream.Send(chunk);  // 4 MiB at most
  EXPECT_TRUE(cut) << "4 MiB of body were read";

  // A header far past every buffer is refused too, not collected.
  RawClient flood(es.port());
  flood.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Huge: ");
  flood.Send(huge);  // the server may close while this is still being sent
  std::string r = flood.ReadAll();
  // Closing with unread input can reset the connection and lose the 431 on its way, so an empty
  // reply is accepted too, but only if the connection really ended.
  EXPECT_TRUE(StatusOf(r) == 431 || (r.empty() && flood.closed())) << r.substr(0, 200);

  // With no body allowed, any body is refused, also one sent in chunks.
  EchoServer none;
  ASSERT_TRUE(none.srv);
  for (std::string req : {std::string("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz"),
                          std::string("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked"
                                      "\r\n\r\n1\r\nz\r\n0\r\n\r\n")}) {
    EXPECT_EQ(StatusOf(none.Exchange(req)), 413) << req;
  }
}

// The header time limit is for the whole header: a client that sends one
// header line now and then, each well within the limit, is cut all the same.
TEST(HttpServer, HeaderMustArriveWholeWithinTheLimit) {
  ServerOptions o;
  o.headerTimeout = milliseconds(600);
  EchoServer es(o);
  ASSERT_TRUE(es.srv);
  std::vector<std::unique_ptr<RawClient>> slow;
  // 14 slow clients stay under the default cap of 16 connections, which leaves room for the whole
  // request sent below.
  for (int i = 0; i < 14; ++i) {
    slow.push_back(std::make_unique<RawClient>(es.port()));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->Send("GET / HTTP/1.1\r\n");
  }
  bool cut = false;
  for (int i = 0; i < 20 && !cut; ++i) {  // 20 lines at 200 ms: 4 s in all
    // A line every 200 ms would keep restarting a 600 ms limit counted per read, so only a limit
    // on the whole header can cut these clients. The default idleTimeout of 10 s is too long to be
    // the cause within 4 s.
    std::this_thread::sleep_for(milliseconds(200));
    cut = true;
    for (auto& c : slow) {
      c->Send("X-Line-" + std::to_string(i) + ": slow\r\n");
      // A brief look, just to update closed(). Once set it stays set, so clients may be cut in
      // different passes.
      c->ReadAll(milliseconds(1));
      cut = cut && c->closed();
    }
    // Trickling clients hold no worker: a whole request is answered meanwhile.
    if (i == 0) {
      std::string r = es.Exchange("GET /now HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(StatusOf(r), 200) << r;
    }
  }
  EXPECT_TRUE(cut) << "trickled headers were still read after 4 s";
  // `seen` is read directly under this lock; calling es.Last() here would lock the same mutex
  // twice.
  std::lock_guard lock(es.mu);
  ASSERT_EQ(es.seen.size(), 1u);
  EXPECT_EQ(es.seen[0].path, "/now");
}

TEST(HttpServer, ConnectionsPastTheCapAreClosedAtOnce) {
  ServerOptions o;
  o.maxConnections = 4;
  EchoServer es(o);
  ASSERT_TRUE(es.srv);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawClient>(es.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Give the server a moment to take in the four.
  std::this_thread::sleep_for(milliseconds(500));
  for (int i = 0; i < 50; ++i) {
    RawClient extra(es.port());
    extra.ReadAll(milliseconds(2000));
    ASSERT_TRUE(extra.closed()) << "connection " << i << " past the cap was kept open";
  }
  // Room again once one of the four leaves.
  idle.pop_back();
  std::string r;
  // The server notices the departure in its own time. An attempt that comes too early is closed
  // without a reply, StatusOf gives 0, and the loop tries again.
  for (int i = 0; i < 50 && StatusOf(r) != 200; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    r = es.Exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  EXPECT_EQ(StatusOf(r), 200) << r;
}

}  // namespace
}  // namespace tarnd::httpd

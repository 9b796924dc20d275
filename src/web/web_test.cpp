/*
 * Tests the web view from its request checks up to real sockets. The session and view tests need
 * no network: a hand-moved clock drives Sessions, and hand-made requests go straight into
 * View::Handle, with a stub in place of the RPC call. The Live tests use its real sending thread
 * and two WebServer tests use real loopback ports, so they depend on wall-clock time. Where
 * another thread must act, some poll for up to 5 s, then sleep a fixed time to see that nothing
 * more happens.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/change_signal.h"
#include "web/access.h"
#include "web/assets.h"
#include "web/live.h"
#include "web/server.h"
#include "web/sessions.h"
#include "web/view.h"

namespace tarnd::web {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(WebAccess, HostsOriginsPeersAndCookies) {
  struct {
    const char* host;
    bool own;
  } hosts[] = {
      {"127.0.0.1:9650", true},
      {"[::1]:9650", true},
      {"localhost:9650", true},
      {"LocalHost:9650", true},
      {"127.0.0.1:9651", false},
      {"127.0.0.1", false},
      {"evil.example:9650", false},
      {"127.0.0.1.evil:9650", false},
      {"localhost.:9650", false},
      {"x127.0.0.1:9650", false},
      {"", false},
      {":9650", false},
  };
  for (const auto& c : hosts) {
    EXPECT_EQ(IsOwnHost(c.host, 9650), c.own) << c.host;
    EXPECT_EQ(IsOwnOrigin(std::string("http://") + c.host, 9650), c.own) << c.host;
  }
  EXPECT_FALSE(IsOwnOrigin("https://127.0.0.1:9650", 9650));
  EXPECT_FALSE(IsOwnOrigin("null", 9650));

  EXPECT_TRUE(IsLoopbackPeer("127.0.0.1:5000"));
  EXPECT_TRUE(IsLoopbackPeer("127.3.2.1:5000"));
  EXPECT_TRUE(IsLoopbackPeer("[::1]:5000"));
  EXPECT_TRUE(IsLoopbackPeer("[::ffff:127.0.0.1]:5000"));
  EXPECT_FALSE(IsLoopbackPeer("10.0.0.1:5000"));
  EXPECT_FALSE(IsLoopbackPeer("[fe80::1]:5000"));
  EXPECT_FALSE(IsLoopbackPeer(""));

  // The cookie name has to match whole, so tarnd_session_old is not taken for tarnd_session; no
  // match reads as an empty string.
  EXPECT_EQ(CookieValue("a=1; tarnd_session=xyz; b=2", "tarnd_session"), "xyz");
  EXPECT_EQ(CookieValue("tarnd_session_old=1", "tarnd_session"), "");
  EXPECT_EQ(CookieValue("", "tarnd_session"), "");
}

TEST(WebSessions, CodesWorkOnceAndExpireAndSessionsIdleOut) {
  auto t = std::chrono::steady_clock::time_point{} + 1000h;
  // The clock stands still until the test moves t, which makes the limits below exact to the tick.
  Sessions s([&] { return t; });
  const std::string code = s.MintCode();
  EXPECT_GE(code.size(), 40u);
  std::optional<Session> got = s.Redeem(code);
  ASSERT_TRUE(got);
  EXPECT_NE(got->id, got->csrf);
  EXPECT_FALSE(s.Redeem(code));  // used
  EXPECT_FALSE(s.Redeem(""));

  const std::string late = s.MintCode();
  t += kCodeLifetime;
  EXPECT_FALSE(s.Redeem(late));  // expired

  ASSERT_TRUE(s.Find(got->id));
  // Two steps of 11:59:59 come to almost 24 h in all. The session survives since each Find sets
  // its last use to t; a full 12 h step then ends it.
  t += kSessionIdle - 1s;
  ASSERT_TRUE(s.Find(got->id));  // use restarts the idle time
  t += kSessionIdle - 1s;
  EXPECT_TRUE(s.Find(got->id));
  t += kSessionIdle;
  EXPECT_FALSE(s.Find(got->id));
  EXPECT_FALSE(s.Find(""));
}

// A view on port 9650 whose method calls echo their name and params.
class WebViewTest : public ::testing::Test {
 public:
  // The stub records each method it is asked for, so a test can prove that a refused request never
  // got this far. targets.get fails with not found to exercise the error path.
  WebViewTest()
      : view(
            sessions, live,
            [this](const std::string& method, std::string_view params) -> rpc::Result {
              calls.push_back(method);
              if (method == "targets.get") {
                return rpc::Fail(rpc::Error(std::string(rpc::kCodeNotFound), "no such target"));
              }
              return nlohmann::ordered_json{{"method", method}, {"params", std::string(params)}};
            },
            9650) {}

  httpd::Request Req(std::string method, std::string path) {
    httpd::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.peer = "127.0.0.1:40000";
    // Host stays the first header and Signed adds the CSRF token last; the refusal cases change
    // them by those positions.
    r.headers = {{"Host", "127.0.0.1:9650"}};
    return r;
  }
  // A signed-in request carrying the session cookie, Origin and CSRF token.
  httpd::Request Signed(std::string method, std::string path) {
    if (!session) session = sessions.Redeem(sessions.MintCode());
    httpd::Request r = Req(std::move(method), std::move(path));
    r.headers.emplace_back("Cookie", std::string(kSessionCookie) + "=" + session->id);
    r.headers.emplace_back("Origin", "http://127.0.0.1:9650");
    r.headers.emplace_back("X-CSRF-Token", session->csrf);
    return r;
  }
  static void Drop(httpd::Request& r, std::string_view header) {
    std::erase_if(r.headers, [&](const auto& h) { return h.first == header; });
  }
  static std::string Header(const httpd::Response& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return "";
  }

  // view holds references to sessions and live, so it is declared after them and destroyed before
  // them.
  Sessions sessions;
  Live live;
  std::vector<std::string> calls;
  View view;
  std::optional<Session> session;
};

TEST_F(WebViewTest, RefusesWhatDoesNotComeFromTheView) {
  // Where a row edits a signed request, it spoils one thing only, so that check alone explains the
  // status. A method outside the list and a method that reports not found both give 404, but only
  // the second reaches the stub.
  struct Case {
    const char* what;
    std::function<httpd::Request(WebViewTest&)> req;
    int status;
  } cases[] = {
      {"page without session", [](WebViewTest& t) { return t.Req("GET", "/"); }, 401},
      {"events without session", [](WebViewTest& t) { return t.Req("GET", "/events"); }, 401},
      {"api without session", [](WebViewTest& t) { return t.Req("POST", "/api/targets.list"); },
       401},
      {"report without session", [](WebViewTest& t) { return t.Req("GET", "/report"); }, 401},
      {"foreign host",
       [](WebViewTest& t) {
         auto r = t.Signed("POST", "/api/targets.list");
         r.headers[0].second = "evil.example:9650";
         return r;
       },
       421},
      {"no host",
       [](WebViewTest& t) {
         auto r = t.Req("GET", "/login");
         r.headers.clear();
         return r;
       },
       421},
      {"other peer",
       [](WebViewTest& t) {
         auto r = t.Signed("GET", "/");
         r.peer = "192.0.2.7:5000";
         return r;
       },
       403},
      {"no CSRF token",
       [](WebViewTest& t) {
         auto r = t.Signed("POST", "/api/targets.add");
         Drop(r, "X-CSRF-Token");
         return r;
       },
       403},
      {"wrong CSRF token",
       [](WebViewTest& t) {
         auto r = t.Signed("POST", "/api/targets.remove");
         r.headers.back().second = "x";
         return r;
       },
       403},
      {"other origin",
       [](WebViewTest& t) {
         auto r = t.Signed("POST", "/api/targets.add");
         Drop(r, "Origin");
         r.headers.emplace_back("Origin", "http://evil.example");
         return r;
       },
       403},
      {"no origin",
       [](WebViewTest& t) {
         auto r = t.Signed("POST", "/api/targets.add");
         Drop(r, "Origin");
         return r;
       },
       403},
      {"method not open", [](WebViewTest& t) { return t.Signed("POST", "/api/settings.set"); },
       404},
      {"api by GET", [](WebViewTest& t) { return t.Signed("GET", "/api/targets.list"); }, 405},
      {"method's own error", [](WebViewTest& t) { return t.Signed("POST", "/api/targets.get"); },
       404},
  };
  for (const Case& c : cases) {
    httpd::Request req = c.req(*this);
    httpd::Response r = view.Handle(req);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // Every answer, refusals too, forbids framing, inline scripts and caching.
    EXPECT_EQ(Header(r, "X-Frame-Options"), "DENY") << c.what;
    EXPECT_TRUE(Header(r, "Content-Security-Policy").starts_with("default-src 'self'")) << c.what;
    EXPECT_EQ(Header(r, "Cache-Control"), "no-store") << c.what;
  }
  // Only the method's own error reached a method.
  EXPECT_EQ(calls, std::vector<std::string>{"targets.get"});
}

TEST_F(WebViewTest, SignsInOnceAndAnswersWithTheMethodsOwnResults) {
  const std::string code = sessions.MintCode();
  httpd::Request login = Req("POST", "/login");
  login.body = Json{{"code", code}}.dump();
  {
    httpd::Request foreign = login;
    foreign.headers.emplace_back("Origin", "http://evil.example");
    EXPECT_EQ(view.Handle(foreign).status, 403);  // and the code is still good
  }
  // The origin says localhost while Host says 127.0.0.1. Each is checked by itself against the
  // view's own names, so they need not agree.
  login.headers.emplace_back("Origin", "http://localhost:9650");
  httpd::Response r = view.Handle(login);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string cookie = Header(r, "Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_NE(cookie.find("Path=/"), std::string::npos);
  EXPECT_EQ(view.Handle(login).status, 403);  // used

  // Takes what lies between the first equals sign and the first semicolon. In tarnd_session=abc;
  // HttpOnly these stand at 13 and 17, so three characters are read from 14.
  const std::string id =
      cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);
  httpd::Request page = Req("GET", "/session");
  page.headers.emplace_back("Cookie", "tarnd_session=" + id);
  httpd::Response s = view.Handle(page);
  ASSERT_EQ(s.status, 200);
  const std::string csrf = Json::parse(s.body)["csrf"];

  httpd::Request call = Req("POST", "/api/trace.get");
  call.headers.emplace_back("Cookie", "tarnd_session=" + id);
  call.headers.emplace_back("Origin", "http://127.0.0.1:9650");
  call.headers.emplace_back("X-CSRF-Token", csrf);
  call.body = R"({"target":"t1"})";
  httpd::Response a = view.Handle(call);
  ASSERT_EQ(a.status, 200) << a.body;
  // The stub returns the params as a string, so this compares the very text View handed on, not a
  // re-encoded form of it.
  EXPECT_EQ(Json::parse(a.body), (Json{{"method", "trace.get"}, {"params", R"({"target":"t1"})"}}));

  // The page and its files.
  page.path = "/";
  httpd::Response index = view.Handle(page);
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("/app.js"), std::string::npos);
  EXPECT_EQ(index.body.find("<script>"), std::string::npos);  // nothing inline
  page.path = "/events";
  EXPECT_TRUE(view.Handle(page).stream);
}

TEST(WebAssets, ThePageIsCompiledIn) {
  std::string_view type;
  for (const char* path : {"/index.html", "/login.html", "/app.js", "/app.css", "/favicon.svg"}) {
    const Asset* a = FindAsset(path, type);
    ASSERT_NE(a, nullptr) << path;
    EXPECT_FALSE(a->data.empty()) << path;
  }
  const Asset* js = FindAsset("/app.js", type);
  EXPECT_EQ(type, "text/javascript; charset=utf-8");
  // Nothing is fetched from another host.
  for (const Asset& a : Assets()) {
    EXPECT_EQ(a.data.find("https://"), std::string_view::npos) << a.path;
    EXPECT_EQ(a.data.find("//cdn"), std::string_view::npos) << a.path;
  }
  EXPECT_NE(js->data.find("EventSource('/events')"), std::string_view::npos);
}

// Reads everything a page's stream has, as the HTTP server would.
std::string Drain(httpd::Stream& s) {
  std::string all, chunk;
  // Stops as soon as Next returns false or leaves the chunk empty, so a caller that expects more
  // has to drain again, as the polling loop for the alert does.
  while (s.Next(chunk) && !chunk.empty()) {
    all += chunk;
    chunk.clear();
  }
  return all;
}

// The sending thread sleeps while no page listens (events are dropped, not
// kept for later), wakes when one attaches, and with a page but nothing new
// waits for the keep-alive alone; a change still reaches the page.
TEST(WebLive, SleepsWithoutPagesAndWithoutChanges) {
  Live live;
  for (int i = 0; i < 3; ++i) {
    live.Post("tick", R"({"targets":[]})");
    std::this_thread::sleep_for(kLivePeriod);
  }
  EXPECT_EQ(live.Turns(), 0u);

  std::shared_ptr<httpd::Stream> page = live.Subscribe();
  page->Open([] {});
  for (int i = 0; i < 500 && live.Turns() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(live.Turns(), 1u);  // the page attached
  std::this_thread::sleep_for(3 * kLivePeriod);
  EXPECT_EQ(live.Turns(), 1u);  // nothing changed: no turn before the keep-alive
  // The opening line alone: the ticks posted before the page came are gone.
  EXPECT_EQ(Drain(*page), "retry: 2000\n\n");

  live.Post("alert", R"({"alert":"a","state":"firing"})");
  std::string text;
  for (int i = 0; i < 500 && text.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    text = Drain(*page);
  }
  // tick is null and the other lists are empty because the alert is the only event since the page
  // attached; the keys are sent all the same.
  EXPECT_EQ(text,
            "event: update\ndata: {\"tick\":null,\"samples\":[],\"routes\":[],"
            "\"alerts\":[{\"alert\":\"a\",\"state\":\"firing\"}]}\n\n");
  EXPECT_EQ(live.Turns(), 2u);
}

TEST(WebLive, CoalescesAnyNumberOfEventsIntoAFewUpdatesASecond) {
  Live live;
  std::shared_ptr<httpd::Stream> page = live.Subscribe();
  std::atomic<int> wakes{0};
  page->Open([&] { ++wakes; });
  Drain(*page);  // the opening "retry" line
  const auto start = std::chrono::steady_clock::now();
  int posted = 0;
  while (std::chrono::steady_clock::now() - start < 1200ms) {
    // Each round posts the same hundred targets, t0 to t99. At one round per 10 ms or a little
    // slower, 1.2 s gives up to about 120 rounds, or 12000 samples; the test asks for more than
    // 5000, which 51 rounds reach.
    for (int i = 0; i < 100; ++i) {
      live.Post("sample", R"({"target":"t)" + std::to_string(i) + R"(","t":"x"})");
      ++posted;
    }
    live.Post("tick", R"({"targets":[]})");
    live.Post("sound", R"({"x":1})");  // not for pages
    std::this_thread::sleep_for(10ms);
  }
  live.Post("alert", R"({"alert":"a","state":"firing"})");
  std::this_thread::sleep_for(kLivePeriod + 100ms);
  const std::string text = Drain(*page);
  size_t updates = 0;
  for (size_t at = text.find("event: update"); at != std::string::npos;
       at = text.find("event: update", at + 1)) {
    ++updates;
  }
  EXPECT_GT(posted, 5000);
  // The count must follow the time, not the number of events: thousands of samples end up in two
  // to five updates.
  EXPECT_GE(updates, 2u);
  EXPECT_LE(updates, 5u);  // at most one per 500 ms over about 1.8 s
  EXPECT_LE(wakes.load(), 5);
  EXPECT_NE(text.find(R"("alerts":[{"alert":"a","state":"firing"}])"), std::string::npos);
  EXPECT_NE(text.find(R"("t99")"), std::string::npos);
  EXPECT_EQ(text.find("sound"), std::string::npos);
  // Each update is one valid JSON data line.
  for (size_t at = text.find("data: "); at != std::string::npos; at = text.find("data: ", at + 1)) {
    // Skips the six characters of the data: prefix and reads to the line's end. A raw line break
    // inside the JSON would cut it short and fail the parse.
    const size_t end = text.find('\n', at);
    EXPECT_FALSE(Json::parse(text.substr(at + 6, end - at - 6), nullptr, false).is_discarded());
  }
}

// A port nobody listens on now; 0 when none could be had.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  // The address leaves the port at 0, so the kernel picks a free one and getsockname tells which.
  // Closing the socket gives it back for the test to bind.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool Listening(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Calls Sync by hand rather than through a running loop, so each change of want takes effect at a
// known moment and want needs no lock.
TEST(WebServerTest, FollowsTheSettingsAndStaysOnOnceACodeWasAskedFor) {
  const uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  WebSettings want{false, port};
  WebServer web(WebServerOptions{
      .settings = [&] { return want; },
      .call = [](const std::string&, std::string_view) -> rpc::Result { return nullptr; },
      .log = nullptr,
      .minPort = 1,
  });
  web.Sync();
  EXPECT_FALSE(Listening(port));
  want.enabled = true;
  web.Sync();
  EXPECT_TRUE(Listening(port));
  want.enabled = false;
  web.Sync();
  EXPECT_FALSE(Listening(port));
  // The setting is off at this point, so the view must come up by this call alone; the port number
  // still comes from want.
  Expected<uint16_t> kept = web.KeepOn();
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, port);
  web.Sync();
  EXPECT_TRUE(Listening(port));  // the setting is off, the view stays on
  web.Stop();
  EXPECT_FALSE(Listening(port));

  // Once its loop ended with the engine, nothing opens the view again.
  Context ctx = Context::Background().WithCancel();
  // Cancelled beforehand so that Run returns on this thread instead of blocking; it still leaves
  // the server closed for good.
  ctx.Cancel();
  ChangeSignal settingsChanged;
  web.Run(ctx, settingsChanged);
  EXPECT_FALSE(web.KeepOn());
  want.enabled = true;
  web.Sync();
  EXPECT_FALSE(Listening(port));
}

// The loop retries a port it cannot have on its timer, and once listening
// sleeps until told that the settings changed.
TEST(WebServerTest, RunRetriesATakenPortThenWaitsForAChange) {
  const uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  // The loop's thread reads want through the settings callback while the test changes it, hence
  // the lock; reads is atomic for the same reason.
  std::mutex mu;
  WebSettings want{true, port};
  std::atomic<int> reads{0};
  WebServer web(WebServerOptions{
      .settings =
          [&] {
            ++reads;
            std::lock_guard lock(mu);
            return want;
          },
      .call = [](const std::string&, std::string_view) -> rpc::Result { return nullptr; },
      .log = nullptr,
      .minPort = 1,
  });
  ChangeSignal changed;
  Context ctx = Context::Background().WithCancel();
  // From here until join the test uses EXPECT, not ASSERT: an early return would destroy a
  // joinable thread, which calls std::terminate.
  std::thread loop([&] { web.Run(ctx, changed, 50ms); });
  for (int i = 0; i < 500 && reads < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(reads, 3);  // retrying
  ::close(busy);
  bool up = false;
  for (int i = 0; i < 500 && !(up = Listening(port)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(up);
  // The first sleep lets a pass already under way finish. The second spans six 50 ms retry
  // periods, so a timer still running would show up in reads.
  std::this_thread::sleep_for(300ms);
  const int settled = reads;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(reads, settled);  // listening: no more looks without a change
  {
    std::lock_guard lock(mu);
    want.enabled = false;
  }
  // Once listening, the loop has no timer to notice the change, so this wakes it. want is already
  // updated by then, or the loop could read the old value and sleep again.
  changed.Notify();
  for (int i = 0; i < 500 && (up = Listening(port)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(up);
  ctx.Cancel();
  loop.join();
}

// Port 80 lies below this minPort of 1024. The setting is off as well, so the refusal shows that
// KeepOn checks the port range even though it ignores enabled.
TEST(WebServerTest, TheServiceKeepsOffSystemPorts) {
  WebServer web(WebServerOptions{
      .settings =
          [] {
            return WebSettings{false, 80};
          },
      .call = [](const std::string&, std::string_view) -> rpc::Result { return nullptr; },
      .log = nullptr,
      .minPort = 1024,
  });
  Expected<uint16_t> kept = web.KeepOn();
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(), "webPort 80 is a system port; the service takes 1024 to 65535");
}

}  // namespace
}  // namespace tarnd::web

// The local web view end to end: `tarnd serve` in the lab's client
// namespace, its view signed in with a code from "web.login" (what
// `tarnd web` asks for), checked with plain HTTP for its access rules and
// limits, and used with a real headless Chromium in the same namespace:
// the overview, a live update, a router cut showing on the open page and
// its alert firing, the timeline, a diagnosis, adding and removing a target,
// and no request to any other host. Screenshots go to "web-screens" in the
// working folder (test output, looked at by people).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "tests/support/loopback.h"
#include "tests/support/browser.h"
#include "tests/support/lab.h"
#include "tests/support/lab_suite.h"
#include "tests/support/piped_child.h"
#include "tests/support/rpc_client.h"

namespace tarnd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = test::RpcClient::Json;
using Clock = std::chrono::steady_clock;
using test::Lab;
using test::Node;

// One `tarnd serve` in the client namespace with a fresh data folder, its
// view switched on through "web.login".
struct WebServe {
  // Root of everything this instance writes: the data folder, and in the browser test the Chromium
  // profile too. The destructor deletes it whole.
  std::string dir;
  std::unique_ptr<test::PipedChild> child;
  // Works on the child's pipe descriptors, so it is declared after child: members are destroyed in
  // reverse order, and the client goes first. Stays null when the child did not start, which is
  // why the tests assert child before the first call.
  std::unique_ptr<test::RpcClient> rpc;
  std::string code;
  int port = 0;

  explicit WebServe(const Lab& lab) {
    char tmpl[] = "/tmp/tarnd-web-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a string literal.
    dir = mkdtemp(tmpl);
    child = test::PipedChild::StartTarnd({"serve"}, {"ROZO_DATA=" + dir + "/data"},
                                         lab.Ns(Node::kClient));
    if (child)
      rpc = std::make_unique<test::RpcClient>(child->stdout_fd(), child->stdin_fd(), false);
  }
  ~WebServe() {
    // Order matters: end the child's input, give it up to 25 s to exit, and only then delete the
    // folder it keeps its data in.
    if (child) {
      child->CloseStdin();
      child->Wait(25s);
    }
    // The error_code overload reports a failed removal instead of throwing; an exception leaving a
    // destructor would end the whole test run.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A failed call is recorded as a non-fatal failure and gives an empty object. Callers then read
  // "" through value("id", ""), so a test that needs the value must assert on it itself.
  Json Result(std::string_view method, const Json& params = Json::object()) {
    Json r = rpc->Call(method, params);
    EXPECT_TRUE(r.is_object() && r.contains("result")) << method << ": " << r.dump();
    if (!r.is_object() || !r.contains("result")) return Json::object();
    return r["result"];
  }
  // A new login code; the port it is for.
  std::string Login() {
    // Fills port and code as well as returning the code, so Host() and code are meaningful only
    // after this call. On a failed call they become 0 and "".
    Json r = Result("web.login");
    port = r.value("port", 0);
    code = r.value("code", "");
    // The code stands behind '#': a browser keeps the fragment to itself, so it does not travel in
    // the request line.
    EXPECT_EQ(r.value("url", ""), "http://127.0.0.1:" + std::to_string(port) + "/login#" + code);
    return code;
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port); }
};

// A parsed reply. Status 0 means that no connection was made or that nothing like an HTTP/1 reply
// came back. The head holds the status line and the headers, without the blank line after them.
struct Http {
  int status = 0;
  std::string head, body;
  std::string Header(std::string_view name) const {
    // The leading line break ties the match to the start of a header line, so a name inside
    // another header's value is not found. It works for the first header too, since the status
    // line comes before it. The match is case-sensitive.
    std::string key = "\r\n" + std::string(name) + ": ";
    size_t at = head.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    // For the last header there is no further line break, so find gives npos; the length is then
    // huge and substr stops at the end of head.
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// One request in the client namespace ("Connection: close" added), read to
// its end within 5 s.
Http Exchange(const Lab& lab, int port, const std::string& method, const std::string& path,
              std::vector<std::string> headers, const std::string& body = "") {
  Http out;
  lab.RunIn(Node::kClient, [&] {
    int fd = test::ConnectLoopbackTcp(port);
    // Leaves just the lambda; the caller gets the untouched result with status 0.
    if (fd < 0) return;
    std::string req = method + " " + path + " HTTP/1.1\r\n";
    for (const std::string& h : headers) req += h + "\r\n";
    // The length is sent even for an empty body. With "Connection: close" the end of the stream
    // marks the end of the reply, so the reader below needs no length or chunk parsing.
    req +=
        "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string all;
    const auto end = Clock::now() + 5s;
    // Polling in 200 ms slices lets a silent server be noticed at the deadline. Whatever arrived
    // by then is still parsed.
    while (Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // In "HTTP/1.1 200 OK" the status starts at offset 9, and atoi stops at the space after 200.
    if (all.starts_with("HTTP/1.")) out.status = std::atoi(all.c_str() + 9);
    size_t sep = all.find("\r\n\r\n");
    // Without a blank line sep is npos: the head takes all the text and the body stays empty.
    out.head = all.substr(0, sep);
    if (sep != std::string::npos) out.body = all.substr(sep + 4);
  });
  return out;
}

class LabWeb : public test::LabSuite {};

TEST_F(LabWeb, AccessChecksHoldAndIdleConnectionsBlockNothing) {
  WebServe s(*lab_);
  ASSERT_TRUE(s.child);
  // Sampling every 500 ms makes the sample count grow quickly enough to show, further down, that
  // recording goes on beside the idle connections.
  const std::string target =
      s.Result("targets.add",
               {{"address", Lab::Addr(Node::kServer, false).ToString()}, {"intervalMs", 500}})
          .value("id", "");
  const std::string code = s.Login();
  ASSERT_GT(s.port, 0);
  const std::string host = "Host: " + s.Host();
  const std::string origin = "Origin: http://" + s.Host();

  // Host and, for the POST, Origin are right here, so the 401 comes from the missing session
  // alone.
  EXPECT_EQ(Exchange(*lab_, s.port, "GET", "/", {host}).status, 401);
  EXPECT_EQ(Exchange(*lab_, s.port, "POST", "/api/targets.list", {host, origin}, "{}").status, 401);
  EXPECT_EQ(Exchange(*lab_, s.port, "GET", "/events", {host}).status, 401);
  // A page elsewhere whose name now resolves to 127.0.0.1.
  EXPECT_EQ(
      Exchange(*lab_, s.port, "GET", "/login", {"Host: rebound.example:" + std::to_string(s.port)})
          .status,
      421);

  // The foreign origin is tried first with a valid code. The refusal must not use the code up,
  // because the next request logs in with the same one.
  const std::string login = Json{{"code", code}}.dump();
  EXPECT_EQ(Exchange(*lab_, s.port, "POST", "/login", {host, "Origin: http://evil.example"}, login)
                .status,
            403);
  Http in = Exchange(*lab_, s.port, "POST", "/login", {host, origin}, login);
  ASSERT_EQ(in.status, 200) << in.head << in.body;
  const std::string setCookie = in.Header("Set-Cookie");
  EXPECT_NE(setCookie.find("HttpOnly; SameSite=Strict; Path=/"), std::string::npos) << setCookie;
  EXPECT_EQ(Exchange(*lab_, s.port, "POST", "/login", {host, origin}, login).status, 403);  // used
  // A request sends back just the name=value pair, so the attributes from the first ';' on are cut
  // off.
  const std::string cookie = "Cookie: " + setCookie.substr(0, setCookie.find(';'));

  Http session = Exchange(*lab_, s.port, "GET", "/session", {host, cookie});
  ASSERT_EQ(session.status, 200);
  // The token comes from the session reply and goes in a header of its own; the cookie by itself
  // is not enough for a change, as the refused "targets.add" below shows.
  const std::string csrf = "X-CSRF-Token: " + Json::parse(session.body).value("csrf", "");

  Http list =
      Exchange(*lab_, s.port, "POST", "/api/targets.list", {host, origin, cookie, csrf}, "{}");
  ASSERT_EQ(list.status, 200) << list.body;
  // Parsing without exceptions turns a malformed body into a discarded value, which fails the
  // is_array check and prints the body.
  Json targets = Json::parse(list.body, nullptr, false);
  ASSERT_TRUE(targets.is_array() && targets.size() == 1u) << list.body;
  EXPECT_EQ(targets[0]["id"], target);  // the RPC method's own result
  EXPECT_EQ(list.Header("Cache-Control"), "no-store");
  EXPECT_EQ(list.Header("X-Frame-Options"), "DENY");
  EXPECT_TRUE(list.Header("Content-Security-Policy").starts_with("default-src 'self'"));

  // The report of a window, as a download.
  Http report = Exchange(*lab_, s.port, "GET", "/report?target=" + target, {host, cookie});
  EXPECT_EQ(report.status, 200) << report.body.substr(0, 200);
  EXPECT_TRUE(report.Header("Content-Disposition").starts_with("attachment; filename=\""))
      << report.head;
  EXPECT_NE(report.body.find("<html"), std::string::npos);

  // Three refused changes, each with one thing wrong: no token, a foreign Origin, no Origin at
  // all. The rest matches the list request that got 200, so each 403 points at a single check.
  const Json add = {{"address", "10.66.3.2"}};
  EXPECT_EQ(Exchange(*lab_, s.port, "POST", "/api/targets.add", {host, origin, cookie}, add.dump())
                .status,
            403);
  EXPECT_EQ(Exchange(*lab_, s.port, "POST", "/api/targets.add",
                     {host, "Origin: http://evil.example", cookie, csrf}, add.dump())
                .status,
            403);
  EXPECT_EQ(
      Exchange(*lab_, s.port, "POST", "/api/targets.add", {host, cookie, csrf}, add.dump()).status,
      403);
  // Asked over the pipe and not through the view: the one target is the one added at the start.
  EXPECT_EQ(s.Result("targets.list").size(), 1u);  // nothing was added

  // 64 idle connections: the engine records and answers its RPC at once.
  std::vector<int> idle;
  // A socket stays in the namespace it was created in, so these can be held and closed from
  // outside the lambda.
  lab_->RunIn(Node::kClient, [&] {
    for (int i = 0; i < 64; ++i) {
      if (int fd = test::ConnectLoopbackTcp(s.port); fd >= 0) idle.push_back(fd);
    }
  });
  // Not all 64 have to connect; half is enough for the checks that follow.
  EXPECT_GE(idle.size(), 32u);
  const auto before = Clock::now();
  Json r = s.rpc->Call("targets.list", Json::object(), 3s);
  EXPECT_TRUE(r.contains("result")) << r.dump();
  EXPECT_LT(Clock::now() - before, 2s);
  const size_t samples = s.Result("samples.get", {{"target", target}}).size();
  // The idle ones are cut after 5 s without a header; the view serves again.
  bool served = false;
  // The 12 s leave room for the 5 s cut-off plus retries. While the view does not answer, Exchange
  // returns another status, often 0 after its own wait, and the loop tries again.
  for (auto end = Clock::now() + 12s; !served && Clock::now() < end;) {
    served = Exchange(*lab_, s.port, "GET", "/session", {host, cookie}).status == 200;
    if (!served) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(served);
  EXPECT_GT(s.Result("samples.get", {{"target", target}}).size(), samples);
  // Closed only now: had the test let go earlier, it would not show that the view drops idle
  // connections by itself.
  for (int fd : idle) ::close(fd);
  // A wait of zero that returns no exit status means the process is still running after all of the
  // above.
  EXPECT_FALSE(s.child->Wait(0ms).has_value()) << s.child->Stderr();
}

// The text of a row's state in the overview.
std::string StateOf(const std::string& id) {
  // Returns a JavaScript expression, not the state, so it can be put into a longer condition. With
  // no such row, the empty object makes it undefined instead of throwing, and undefined is not
  // equal to 'ok'.
  return "(document.querySelector('tr[data-id=\"" + id + "\"] td.state') || {}).textContent";
}

TEST_F(LabWeb, BrowserWatchesDiagnosesAndChangesTargets) {
  if (::access(test::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  WebServe s(*lab_);
  ASSERT_TRUE(s.child);
  const std::string config =
      s.Result("configs.save",
               {{"name", "Lab ICMP"}, {"protocol", "icmp"}, {"maxHops", 8}, {"timeoutMs", 1000}})
          .value("id", "");
  const std::string server =
      s.Result("targets.add", {{"address", Lab::Addr(Node::kServer, false).ToString()},
                               {"label", "lab server"},
                               {"intervalMs", 500},
                               {"configId", config}})
          .value("id", "");
  const std::string router =
      s.Result("targets.add", {{"address", Lab::Addr(Node::kR1, false).ToString()},
                               {"label", "first router"},
                               {"intervalMs", 500},
                               {"configId", config}})
          .value("id", "");
  // Attached to the server target alone, and due after 2 s unreachable, so the cut below can fire
  // it within the test's wait.
  const std::string alert = s.Result("alerts.save", {{"name", "server down"},
                                                     {"condition", "unreachable"},
                                                     {"seconds", 2},
                                                     {"enabled", true}})
                                .value("id", "");
  ASSERT_FALSE(server.empty() || router.empty() || alert.empty());
  s.Result("alerts.attach", {{"alert", alert}, {"targets", {server}}});
  // The condition of ?: is evaluated first, so Login has set port and code before Host() and
  // s.code are read.
  const std::string url = s.Login() == "" ? "" : "http://" + s.Host() + "/login#" + s.code;
  ASSERT_FALSE(url.empty());

  // Kept outside s.dir, which is deleted when the test ends.
  const fs::path shots = fs::current_path() / "web-screens";
  fs::create_directories(shots);
  // The command prefix puts Chromium in the client's namespace, where the view listens. The
  // profile lies in s.dir, and b is declared after s, so the browser object is destroyed before
  // the folder is removed.
  test::Browser b(s.dir + "/profile", {"ip", "netns", "exec", lab_->Ns(Node::kClient)}, 120s);
  ASSERT_TRUE(b.Start());
  const std::string page = b.OpenPage();
  ASSERT_FALSE(page.empty());
  ASSERT_TRUE(b.Call("Page.navigate", {{"url", url}}, page));

  // The overview lists the lab's targets, with their state.
  ASSERT_TRUE(
      b.WaitTrue(page, "document.querySelectorAll('#targets tbody tr[data-id]').length === 2", 10s))
      << b.Eval(page, "document.body.innerText");
  ASSERT_TRUE(b.WaitTrue(page, StateOf(server) + " === 'ok'", 15s))
      << b.Eval(page, StateOf(server));
  EXPECT_TRUE(b.WaitTrue(page, "document.querySelector('#live').classList.contains('on')", 5s));
  // A live update arrives within 3 s.
  const int updates = b.Eval(page, "Number(document.body.dataset.updates) || 0").get<int>();
  EXPECT_TRUE(
      b.WaitTrue(page, "Number(document.body.dataset.updates) > " + std::to_string(updates), 3s));
  // The group diagnosis panel shows for two targets.
  EXPECT_TRUE(b.WaitTrue(page, "!document.querySelector('#group').hidden", 10s));
  b.Screenshot(page, shots / "overview.png");

  // Cutting the second router: the open page shows the state change, and
  // the alert fires.
  ASSERT_TRUE(lab_->AddRule(Node::kR2, "forward", "drop")) << lab_->error();
  EXPECT_TRUE(b.WaitTrue(page, StateOf(server) + " !== 'ok'", 20s))
      << b.Eval(page, StateOf(server));
  EXPECT_TRUE(b.WaitTrue(page, StateOf(router) + " === 'ok'", 1s));
  b.Screenshot(page, shots / "overview-cut.png");
  // A change of the hash switches the view without loading the page again.
  b.Eval(page, "location.hash = '#/alerts'");
  EXPECT_TRUE(b.WaitTrue(page, "document.querySelector('#alert-states .pill.firing')", 20s))
      << b.Eval(page, "document.querySelector('main').innerText");
  b.Screenshot(page, shots / "alerts.png");
  // The path has to be whole again before the hop table and the diagnosis are looked at.
  ClearRouterRules();

  // The target: hop table, timeline, diagnosis.
  b.Eval(page, "location.hash = '#/t/" + server + "'");
  EXPECT_TRUE(b.WaitTrue(page, "document.querySelectorAll('#hops tbody tr').length >= 3", 10s))
      << b.Eval(page, "document.querySelector('main').innerText");
  b.Eval(page, "document.querySelector('[data-w=\"10m\"]').click()");
  EXPECT_TRUE(b.WaitTrue(page, "document.querySelector('#timeline svg.chart path.avg')", 10s))
      << b.Eval(page, "document.querySelector('#timeline').innerText");
  b.Eval(page, "document.querySelector('#diagnose').click()");
  EXPECT_TRUE(b.WaitTrue(page, "document.querySelector('#diagnosis .diag h3')", 15s))
      << b.Eval(page, "document.querySelector('#diagnosis').innerText");
  // The wording of the verdict is left open; it must just be a string with some text in it.
  const Json verdict = b.Eval(page, "document.querySelector('#diagnosis .diag h3').textContent");
  EXPECT_TRUE(verdict.is_string() && !verdict.get<std::string>().empty());
  EXPECT_TRUE(
      b.WaitTrue(page, "document.querySelector('#report').href.includes('/report?target=')", 1s));
  b.Screenshot(page, shots / "target.png");
  b.Eval(page, "document.querySelector('#timeline').scrollIntoView()");
  b.Screenshot(page, shots / "target-timeline.png");

  // Adding a target on the overview, and removing it from its page.
  b.Eval(page, "location.hash = '#/'");
  ASSERT_TRUE(b.WaitTrue(page, "document.querySelector('#add-form')", 5s));
  // requestSubmit fires the form's submit event as a click would, so the page's own handler runs;
  // submit() would bypass it.
  b.Eval(page, "document.querySelector('#add-address').value = '" +
                   Lab::Addr(Node::kR3, false).ToString() +
                   "';"
                   "document.querySelector('#add-label').value = 'third router';"
                   "document.querySelector('#add-form').requestSubmit()");
  EXPECT_TRUE(b.WaitTrue(
      page, "document.querySelectorAll('#targets tbody tr[data-id]').length === 3", 10s));
  std::string added;
  // The engine chose the new id, so it is looked up by the label typed into the form.
  for (const Json& t : s.Result("targets.list")) {
    if (t.value("label", "") == "third router") added = t.value("id", "");
  }
  ASSERT_FALSE(added.empty());
  b.Eval(page, "location.hash = '#/t/" + added + "'");
  ASSERT_TRUE(b.WaitTrue(page, "document.querySelector('#remove')", 5s));
  b.Eval(page, "document.querySelector('#remove').click()");
  EXPECT_TRUE(b.WaitTrue(page, "document.querySelector('#confirm').open", 5s));
  b.Screenshot(page, shots / "remove-confirm.png");
  b.Eval(page, "document.querySelector('#confirm-ok').click()");
  // Both parts are in one condition, so the wait ends only when the page is back on the overview
  // and the row is gone. The RPC list then confirms the removal in the engine.
  EXPECT_TRUE(b.WaitTrue(page,
                         "location.hash === '#/' && "
                         "document.querySelectorAll('#targets tbody tr[data-id]').length === 2",
                         10s));
  EXPECT_EQ(s.Result("targets.list").size(), 2u);

  // A narrow window.
  b.Call("Emulation.setDeviceMetricsOverride",
         {{"width", 420}, {"height", 860}, {"deviceScaleFactor", 1}, {"mobile", true}}, page);
  // There is no page condition to wait for after a pure layout change, so a short fixed pause lets
  // it settle.
  std::this_thread::sleep_for(300ms);
  b.Screenshot(page, shots / "overview-narrow.png");
  // The narrow size set above stays in force, so this picture is both narrow and dark.
  b.Call("Emulation.setEmulatedMedia",
         {{"features", Json::array({{{"name", "prefers-color-scheme"}, {"value", "dark"}}})}}, page);
  std::this_thread::sleep_for(300ms);
  b.Screenshot(page, shots / "overview-narrow-dark.png");

  // Nothing but the view itself was asked for.
  int requests = 0;
  for (const auto& e : b.events()) {
    if (e.value("method", "") != "Network.requestWillBeSent") continue;
    ++requests;
    const std::string u = e["params"]["request"]["url"];
    // The slash ends the host and port: with port 8080, an address on port 80801 would not match
    // the prefix.
    EXPECT_TRUE(u.starts_with("http://" + s.Host() + "/")) << u;
  }
  // Guards the loop above, which would also pass if no request had been recorded.
  EXPECT_GT(requests, 5);
}

}  // namespace
}  // namespace tarnd

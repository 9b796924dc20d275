// The HTML report as a browser shows it: headless Chromium, started in a
// network namespace of its own that has no interface up (not even
// loopback), driven over the DevTools protocol on a pipe. The page must
// render its drawings, show a hostile router name as text, and ask for
// nothing but itself.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/report/report_testing.h"

namespace tarnd {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kChromium = "/usr/bin/chromium";
// The budget covers a browser's whole life, not each call: if starting it takes 20 s, 40 s remain
// for everything after.
constexpr auto kLimit = std::chrono::seconds(60);

// One headless browser in its own network namespace, killed and its
// profile folder removed however the test ends.
class Browser {
 public:
  explicit Browser(const fs::path& profile) : profile_(profile), deadline_(Clock::now() + kLimit) {}
  ~Browser() {
    // With no child pid_ is still -1 and -pid_ would be 1, the init process. For a real child the
    // minus sign addresses the whole process group, so the browser's helpers die with it.
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }

  // True means only that the fork worked. Whether the browser really runs shows in the first
  // answer that Call gets.
  bool Start() {
    int cmd[2], resp[2];
    // Close-on-exec keeps the test's own pipe ends out of the browser; the copies dup2 makes on 3
    // and 4 lack the flag and survive the exec.
    if (::pipe2(cmd, O_CLOEXEC) != 0) return false;
    if (::pipe2(resp, O_CLOEXEC) != 0) return false;
    const std::string dataDir = "--user-data-dir=" + profile_.string();
    std::vector<std::string> args = {"unshare", "--net", "--", kChromium, "--headless",
                                     "--no-sandbox", "--disable-gpu",
                                     "--disable-background-networking", "--no-first-run",
                                     "--disable-component-update", "--disable-sync",
                                     "--remote-debugging-pipe", dataDir, "about:blank"};
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // The protocol pipe: the browser reads commands on 3, answers on 4.
      // Moved out of the way first, as the pipes may already sit on 3 or 4.
      int r = ::fcntl(cmd[0], F_DUPFD_CLOEXEC, 10);
      // Example: with cmd on 3 and 4 and resp on 5 and 6, a direct dup2(3, 3) would do nothing and
      // leave close-on-exec set, so the browser would lose its command pipe. Copies numbered 10 or
      // higher avoid that.
      int w = ::fcntl(resp[1], F_DUPFD_CLOEXEC, 10);
      ::dup2(r, 3);
      ::dup2(w, 4);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("unshare", argv.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(cmd[0]);
    ::close(resp[1]);
    in_ = cmd[1];
    out_ = resp[0];
    return true;
  }

  // Sends a command and returns its answer; every event read meanwhile is
  // kept in events().
  std::optional<Json> Call(const std::string& method, Json params, const std::string& session = "") {
    Json msg = {{"id", ++id_}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) msg["sessionId"] = session;
    std::string text = msg.dump();
    text.push_back('\0');
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
    for (;;) {
      std::optional<Json> m = Next();
      if (!m) return std::nullopt;
      // Events carry no id, so they are passed over here, after Next has stored them. An error
      // answer has the id too and is returned, which is why callers look for "result".
      if (m->contains("id") && (*m)["id"] == id_) return m;
    }
  }

  // Reads messages until an event named `method` arrives.
  bool WaitFor(const std::string& method) {
    // The event may have come while Call was waiting for its answer. Kept events are not removed,
    // so one satisfies later waits for the same name as well.
    for (const Json& e : events_) {
      if (e.value("method", "") == method) return true;
    }
    for (;;) {
      std::optional<Json> m = Next();
      if (!m) return false;
      if (m->value("method", "") == method) return true;
    }
  }

  const std::vector<Json>& events() const { return events_; }

 private:
  // Returns the next whole message, or nothing once the deadline has passed, the pipe has closed
  // or a read has failed. Bytes after the terminator stay in buf_ for the next call.
  std::optional<Json> Next() {
    for (;;) {
      size_t end = buf_.find('\0');
      if (end != std::string::npos) {
        // Without exceptions, bad JSON comes back as a discarded value; it is dropped and the next
        // message tried.
        Json m = Json::parse(buf_.substr(0, end), nullptr, false);
        buf_.erase(0, end + 1);
        if (m.is_discarded()) continue;
        if (m.contains("method")) events_.push_back(m);
        return m;
      }
      // Worked out anew each round, so a browser that sends small pieces cannot stretch the limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{.fd = out_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      // A message may span reads: an answer of 150000 bytes needs at least three chunks of 65536.
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  fs::path profile_;
  Clock::time_point deadline_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int id_ = 0;
  std::string buf_;
  std::vector<Json> events_;
};

TEST(ReportBrowser, RendersOfflineWithDrawingsAndHostileNamesAsText) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  const fs::path dir = fs::temp_directory_path() / ("report-browser-" + std::to_string(::getpid()));
  fs::create_directories(dir / "profile");
  // Declared before the browser's block, so the folder goes only after the browser has been
  // killed, also when an ASSERT returns early.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  core::testing::Fixture f(false);
  const fs::path page = dir / "report.html";
  { std::ofstream(page) << core::html(f.r); }
  const std::string url = "file://" + page.string();

  Json result;
  std::vector<std::string> requested;
  bool dialog = false;
  {
    Browser b(dir / "profile");
    ASSERT_TRUE(b.Start());
    std::optional<Json> created = b.Call("Target.createTarget", {{"url", "about:blank"}});
    ASSERT_TRUE(created && created->contains("result")) << (created ? created->dump() : "no answer");
    // In flat mode the page's messages share the one pipe and are told apart by the sessionId that
    // Call adds.
    std::optional<Json> attached = b.Call(
        "Target.attachToTarget", {{"targetId", (*created)["result"]["targetId"]}, {"flatten", true}});
    ASSERT_TRUE(attached && attached->contains("result"));
    const std::string session = (*attached)["result"]["sessionId"];
    // Both domains are enabled before navigating; otherwise the page's own request and its load
    // event could go unreported.
    ASSERT_TRUE(b.Call("Network.enable", Json::object(), session));
    ASSERT_TRUE(b.Call("Page.enable", Json::object(), session));
    ASSERT_TRUE(b.Call("Page.navigate", {{"url", url}}, session));
    ASSERT_TRUE(b.WaitFor("Page.loadEventFired"));
    // The script returns its findings as one JSON string, which is parsed a second time below.
    const char* probe = R"(JSON.stringify({
      svgs: [...document.querySelectorAll('svg')].map(s => {
        const r = s.getBoundingClientRect(); return [r.width, r.height]; }),
      paths: document.querySelectorAll('svg polyline, svg rect').length,
      imgs: document.querySelectorAll('img').length,
      scripts: document.querySelectorAll('script').length,
      links: document.querySelectorAll('a').length,
      hostileCell: [...document.querySelectorAll('td')].some(
        td => td.textContent === '<img src=x onerror=alert(1)>](http://evil) # x'),
      h1: document.querySelector('h1').textContent }))";
    std::optional<Json> eval =
        b.Call("Runtime.evaluate", {{"expression", probe}, {"returnByValue", true}}, session);
    ASSERT_TRUE(eval && eval->contains("result")) << (eval ? eval->dump() : "no answer");
    result = Json::parse((*eval)["result"]["result"]["value"].get<std::string>());
    for (const Json& e : b.events()) {
      if (e.value("method", "") == "Network.requestWillBeSent") {
        requested.push_back(e["params"]["request"]["url"]);
      }
      if (e.value("method", "") == "Page.javascriptDialogOpening") dialog = true;
    }
  }

  ASSERT_EQ(result["svgs"].size(), f.r.timelines.size()) << result.dump();
  for (const Json& size : result["svgs"]) {
    EXPECT_GT(size[0].get<double>(), 0);
    EXPECT_GT(size[1].get<double>(), 0);
  }
  EXPECT_GT(result["paths"].get<int>(), 0);
  // The name contains an img tag. Had it been taken as markup, an element would be counted here
  // and its onerror could open the dialog.
  EXPECT_EQ(result["imgs"], 0);
  EXPECT_EQ(result["scripts"], 0);
  EXPECT_EQ(result["links"], 0);
  EXPECT_TRUE(result["hostileCell"].get<bool>()) << result.dump();
  EXPECT_EQ(result["h1"], "Connection report: <img src=x onerror=alert(1)>](http://evil) # x");
  EXPECT_FALSE(dialog);
  // The page itself and nothing else.
  ASSERT_FALSE(requested.empty());
  // A request is reported when it is about to be sent, so an outside address would show up here
  // even though the namespace has no network.
  for (const std::string& u : requested) EXPECT_EQ(u, url);
}

}  // namespace
}  // namespace tarnd

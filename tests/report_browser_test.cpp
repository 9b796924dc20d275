// The HTML report as a browser shows it: headless Chromium, started in a
// network namespace of its own that has no interface up (not even
// loopback), driven over the DevTools protocol on a pipe. The page must
// render its drawings, show a hostile router name as text, and ask for
// nothing but itself.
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
#include "tests/support/browser.h"

namespace tarnd {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(ReportBrowser, RendersOfflineWithDrawingsAndHostileNamesAsText) {
  if (::access(test::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  const fs::path dir = fs::temp_directory_path() / ("report-browser-" + std::to_string(::getpid()));
  fs::create_directories(dir / "profile");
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
    // A network namespace with no interface up, not even loopback.
    test::Browser b(dir / "profile", {"unshare", "--net", "--"});
    ASSERT_TRUE(b.Start());
    const std::string session = b.OpenPage();
    ASSERT_FALSE(session.empty());
    ASSERT_TRUE(b.Call("Page.navigate", {{"url", url}}, session));
    ASSERT_TRUE(b.WaitFor("Page.loadEventFired"));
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
  EXPECT_EQ(result["imgs"], 0);
  EXPECT_EQ(result["scripts"], 0);
  EXPECT_EQ(result["links"], 0);
  EXPECT_TRUE(result["hostileCell"].get<bool>()) << result.dump();
  EXPECT_EQ(result["h1"], "Connection report: <img src=x onerror=alert(1)>](http://evil) # x");
  EXPECT_FALSE(dialog);
  // The page itself and nothing else.
  ASSERT_FALSE(requested.empty());
  for (const std::string& u : requested) EXPECT_EQ(u, url);
}

}  // namespace
}  // namespace tarnd

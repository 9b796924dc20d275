// The metrics endpoint of `tarnd serve` scraped by a real Prometheus server:
// both run in the lab's client namespace, the target lies behind the lab's
// three routers, and the server's query API must return the per-hop loss
// and round-trip series of every router after two scrapes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "tests/support/lab.h"
#include "tests/support/lab_suite.h"
#include "tests/support/piped_child.h"
#include "tests/support/rpc_client.h"

namespace tarnd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = test::RpcClient::Json;
using test::Lab;
using test::Node;

// Both ports are on loopback inside the client's namespace, which has its own loopback, so the
// fixed numbers cannot clash with a service on the host. The metrics port must be the same in the
// daemon's settings and in the scrape configuration.
constexpr int kMetricsPort = 9649;
constexpr int kPrometheusPort = 9090;

// A Prometheus server in `netns` scraping the metrics port every second,
// with a temporary folder; stopped and removed however the test ends.
class PrometheusInNs {
 public:
  explicit PrometheusInNs(const std::string& netns) {
    char tmpl[] = "/tmp/tarnd-prom-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The temporary stream closes at the end of this statement, so the configuration is complete
    // on disk before the child is forked.
    std::ofstream(dir_ + "/prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        << "scrape_configs:\n  - job_name: tarnd\n    static_configs:\n"
        << "      - targets: ['127.0.0.1:" << kMetricsPort << "']\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      // Output is redirected before the exec, so whatever ip or the server prints lands in the
      // file that Log() reads.
      std::string log = dir_ + "/log";
      std::freopen(log.c_str(), "w", stdout);
      std::freopen(log.c_str(), "a", stderr);
      std::string cfg = "--config.file=" + dir_ + "/prometheus.yml";
      std::string data = "--storage.tsdb.path=" + dir_ + "/data";
      std::string web = "--web.listen-address=127.0.0.1:" + std::to_string(kPrometheusPort);
      // "ip netns exec" replaces itself with the server: the pid is its.
      ::execlp("ip", "ip", "netns", "exec", netns.c_str(), "prometheus", cfg.c_str(),
               data.c_str(), web.c_str(), nullptr);
      ::_exit(127);
    }
  }
  // Asks the server to stop, polls for about ten seconds (100 times 100 ms), then kills it. The
  // child is reaped before its folder is removed, so it can no longer write there.
  ~PrometheusInNs() {
    // A failed fork leaves -1 here, and kill(-1) would signal every process this one may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      bool gone = false;
      for (int i = 0; i < 100 && !gone; ++i) {
        gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (!gone) std::this_thread::sleep_for(100ms);
      }
      if (!gone) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    fs::remove_all(dir_);
  }
  std::string Log() const {
    std::ifstream f(dir_ + "/log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

class LabMetrics : public test::LabSuite {
 protected:
  // The query API's result list for `query`, run inside the client namespace.
  static Json Query(const std::string& query) {
    // The braces and quotes of a query need URL encoding, which curl does before -G moves it into
    // the address. The time limit keeps a stuck server from blocking the polling.
    auto r = lab_->Exec(Node::kClient,
                        {"curl", "-s", "-m", "5", "-G", "--data-urlencode", "query=" + query,
                         "http://127.0.0.1:" + std::to_string(kPrometheusPort) + "/api/v1/query"});
    // Parsing without exceptions turns empty output, as when the server is not up yet, into a
    // discarded value. Callers then see an empty list and can try again.
    Json j = Json::parse(r.out, nullptr, false);
    if (j.is_discarded() || !j.contains("data")) return Json::array();
    return j["data"]["result"];
  }
};

TEST_F(LabMetrics, PrometheusScrapesEveryRoutersLossAndRtt) {
  if (std::system("command -v prometheus >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
  }
  char tmpl[] = "/tmp/tarnd-metrics-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // Declared before the child, so it is destroyed after it: the folder outlives the process that
  // uses it, even when an assertion returns early.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};
  const std::string ns = lab_->Ns(Node::kClient);
  auto child = test::PipedChild::StartTarnd({"serve"}, {"ROZO_DATA=" + dir + "/data"}, ns);
  ASSERT_TRUE(child);
  test::RpcClient rpc(child->stdout_fd(), child->stdin_fd(), false);
  // A failed call is recorded but yields an empty object, so reading an id from it gives an empty
  // string instead of throwing.
  auto result = [&](std::string_view method, const Json& params = Json::object()) {
    Json r = rpc.Call(method, params);
    EXPECT_TRUE(r.is_object() && r.contains("result")) << method << ": " << r.dump();
    return r.is_object() && r.contains("result") ? r["result"] : Json::object();
  };

  result("settings.set", {{"metrics", true}, {"metricsPort", kMetricsPort}});
  std::string config = result("configs.save", {{"name", "Lab ICMP"}, {"protocol", "icmp"},
                                               {"maxHops", 8}, {"timeoutMs", 1000}})
                           .value("id", "");
  std::string target =
      result("targets.add", {{"address", Lab::Addr(Node::kServer, false).ToString()},
                             {"label", "lab server"}, {"intervalMs", 500}, {"configId", config}})
          .value("id", "");
  ASSERT_FALSE(target.empty());
  // The endpoint follows the settings within the loop's period.
  Json status;
  // Waits at least ten seconds in total (50 times 200 ms) before the assertion below reports the
  // last status.
  for (int i = 0; i < 50; ++i) {
    status = result("metrics.status");
    if (status.contains("listening")) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(status.value("listening", ""), "127.0.0.1:" + std::to_string(kMetricsPort))
      << status.dump() << child->Stderr();

  PrometheusInNs prom(ns);
  const Node routers[] = {Node::kR1, Node::kR2, Node::kR3};
  // Counts the samples of the last minute for one router's address; no series yet counts as 0.
  // Prometheus returns a value as a pair of timestamp and string, hence the index 1 and the
  // conversion.
  auto scrapes = [&](const std::string& family, Node n) {
    Json r = Query("count_over_time(" + family + "{ip=\"" + Lab::Addr(n, false).ToString() +
                   "\"}[1m])");
    return r.empty() ? 0 : std::stoi(r[0]["value"][1].get<std::string>());
  };
  auto allScraped = [&] {
    for (Node n : routers) {
      if (scrapes("tarnlight_loss_ratio", n) < 2 || scrapes("tarnlight_rtt_ms", n) < 2) {
        return false;
      }
    }
    return true;
  };
  // Up to 45 seconds of sleep, plus the time of the queries, which stop at the first series still
  // short of two samples.
  for (int i = 0; i < 90 && !allScraped(); ++i) std::this_thread::sleep_for(500ms);
  // Asks again for each router and series, so that after a timeout the failures name those that
  // are missing.
  for (Node n : routers) {
    EXPECT_GE(scrapes("tarnlight_loss_ratio", n), 2) << static_cast<int>(n) << prom.Log();
    EXPECT_GE(scrapes("tarnlight_rtt_ms", n), 2) << static_cast<int>(n);
  }
  // With a single target, hop 1 must match exactly one series, whose labels carry the target's
  // label and id.
  Json rtt = Query("tarnlight_rtt_ms{hop=\"1\"}");
  ASSERT_EQ(rtt.size(), 1u) << rtt.dump();
  EXPECT_EQ(rtt[0]["metric"].value("target", ""), "lab server");
  EXPECT_EQ(rtt[0]["metric"].value("target_id", ""), target);

  // The end of its input is the daemon's signal to finish, and it must exit cleanly within the
  // wait.
  child->CloseStdin();
  EXPECT_EQ(child->Wait(25s), 0) << child->Stderr();
}

}  // namespace
}  // namespace tarnd

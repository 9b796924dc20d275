// DNS servers for tests, started on a free loopback port and killed and
// reaped by their destructors (also when a test fails): dnsmasq with fixed
// records and a query log, and a scripted responder for answers no real
// server would give. Test-only; nothing here queries any other server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tarnd::core::dnstest {

// A UDP socket bound to 127.0.0.1:`port` (0: a free port); -1 when that
// port is taken.
inline int BindLoopbackUdp(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A UDP socket bound to a free loopback port; never answers.
struct SilentPort {
  int fd = -1;
  int port = 0;
  SilentPort() {
    fd = BindLoopbackUdp(0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentPort() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port); }
};

// A child process killed (SIGTERM, then SIGKILL) and reaped on destruction.
class TestServerProcess {
 public:
  TestServerProcess() = default;
  explicit TestServerProcess(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~TestServerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  TestServerProcess(TestServerProcess&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  TestServerProcess& operator=(TestServerProcess&& o) noexcept {
    std::swap(pid_, o.pid_);
    return *this;
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Whether the process has ended; reaps it, so the destructor has nothing
  // left to stop.
  bool ended() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }
  void Signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

 private:
  pid_t pid_ = -1;
};

// dnsmasq on 127.0.0.1 (a free port), answering only from its own records:
// `records` are extra options such as "--ptr-record=..." and
// "--txt-record=...". Every query is logged to `dir`/dnsmasq.log.
class TestDnsmasq {
 public:
  // `netns`: started inside that network namespace (on its own loopback).
  TestDnsmasq(const std::string& dir, const std::vector<std::string>& records,
              const std::string& netns = "")
      : log_(dir + "/dnsmasq.log"), listen_("127.0.0.1") {
    // A port free when chosen may be taken before dnsmasq binds it (tests
    // run side by side); dnsmasq then exits at once and another is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
      SilentPort probe;
      port_ = probe.port;
      probe.Close();
      Start(records, netns);
      if (!netns.empty() || Listening()) return;
    }
  }
  bool running() const { return proc_.running(); }
  // Makes dnsmasq read its hosts files again.
  void Reload() const { proc_.Signal(SIGHUP); }
  int port() const { return port_; }
  std::string server() const { return listen_ + ":" + std::to_string(port_); }
  // The names asked with `type` ("TXT", "PTR", ...), in order.
  std::vector<std::string> Queries(const std::string& type) const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    std::string line, marker = "query[" + type + "] ";
    while (std::getline(in, line)) {
      size_t at = line.find(marker);
      if (at == std::string::npos) continue;
      std::string rest = line.substr(at + marker.size());
      out.push_back(rest.substr(0, rest.find(' ')));
    }
    return out;
  }

 private:
  // Whether dnsmasq holds its UDP port (bounded wait); false once it ended.
  bool Listening() {
    for (int i = 0; i < 100; ++i) {
      if (proc_.ended()) return false;
      const int fd = BindLoopbackUdp(port_);
      if (fd < 0) return true;
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;  // slow to start: the test's own readiness check decides
  }

  void Start(const std::vector<std::string>& records, const std::string& netns) {
    std::vector<std::string> args;
    if (!netns.empty()) args = {"ip", "netns", "exec", netns};
    std::vector<std::string> own = {"dnsmasq",
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--port=" + std::to_string(port_),
                                     "--listen-address=" + listen_,
                                     "--bind-interfaces",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--pid-file=",
                                     "--user=root",
                                     "--log-queries",
                                     "--log-facility=" + log_,
                                     // Names it has no record for are answered "no such name".
                                     "--local=/in-addr.arpa/",
                                     "--local=/ip6.arpa/",
                                     "--local=/cymru.com/",
                                     "--local=/test/"};
    args.insert(args.end(), own.begin(), own.end());
    args.insert(args.end(), records.begin(), records.end());
    proc_ = TestServerProcess(std::move(args));
  }

  std::string log_;
  std::string listen_;
  int port_ = 0;
  TestServerProcess proc_;
};

}  // namespace tarnd::core::dnstest

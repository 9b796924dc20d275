// "hello" round trips over the Unix socket with 1, 8 and 64 concurrent
// authenticated clients, each sending its next request when the previous
// answer has arrived. Reports requests per second and the p50 and p99
// latency of one round trip in microseconds, and the CPU time (server and
// clients together) per request.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ipc/listen.h"
#include "ipc/peer.h"
#include "rpc/server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kToken[] = "bench-token-0123456789abcdef0123456789abcdef0123456789abcdef01";

// User and system CPU time of the whole process (server and clients).
double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int Dial(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

// Sends one line and reads one answer line.
void RoundTrip(int fd, const std::string& line, std::string& buf) {
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    std::abort();
  }
  buf.clear();
  char chunk[4096];
  while (buf.empty() || buf.back() != '\n') {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) std::abort();
    buf.append(chunk, static_cast<size_t>(n));
  }
}

struct Fixture {
  std::string dir, path;
  tarnd::rpc::Server srv;
  std::unique_ptr<tarnd::ipc::UnixListener> listener;
  std::thread serve;

  Fixture() {
    char tmpl[] = "/tmp/rpc-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/b.sock";
    srv.Token = [] { return std::string(kToken); };
    srv.PeerPID = tarnd::ipc::PeerPID;
    srv.Info = [] {
      return nlohmann::ordered_json{{"name", "Tarnlight engine"}, {"version", "1.0.0"},
                                    {"os", "linux"},   {"arch", "amd64"},
                                    {"mode", "service"}, {"pid", ::getpid()},
                                    {"privileged", false}};
    };
    listener = std::move(*tarnd::ipc::Listen(path));
    serve = std::thread([this] { srv.Serve(*listener); });
  }
  ~Fixture() {
    listener->Close();
    serve.join();
    std::filesystem::remove_all(dir);
  }
};

void BM_Hello(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int per_client = std::max(1000, 40000 / clients);
  Fixture fx;
  std::vector<int> fds;
  std::string buf;
  for (int i = 0; i < clients; ++i) {
    fds.push_back(Dial(fx.path));
    RoundTrip(fds.back(), std::string(R"({"id":0,"method":"auth","params":{"token":")") + kToken +
                              "\"}}\n",
              buf);
  }
  std::vector<std::vector<double>> lat(clients);
  double seconds = 0;
  int64_t total = 0;
  const double cpu_start = CpuSeconds();
  for (auto _ : state) {
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        std::string b;
        const std::string line = R"({"id":1,"method":"hello"})" "\n";
        for (int i = 0; i < per_client; ++i) {
          auto t0 = Clock::now();
          RoundTrip(fds[c], line, b);
          lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    total += int64_t(clients) * per_client;
  }
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  state.counters["req_per_s"] = double(total) / seconds;
  // Less sensitive to other load on the machine than the wall-clock rate.
  state.counters["cpu_us_per_req"] = (CpuSeconds() - cpu_start) * 1e6 / double(total);
  state.counters["p50_us"] = all[all.size() / 2];
  state.counters["p99_us"] = all[all.size() * 99 / 100];
  for (int fd : fds) ::close(fd);
}
BENCHMARK(BM_Hello)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

/*
 * Builds a small network out of namespaces by running scripts/lab.sh, and runs programs, nft
 * commands or callbacks inside its nodes. The constructor starts the watchdog before "up", so that
 * a build cut short is cleaned up as well. AddLoss goes through AddRule, which creates a node's
 * nft table on demand and notes it in tables_; ClearRules deletes the table and resets that note.
 * Failed scripts and rule changes leave their reason in error_.
 */
#include "tests/support/lab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

namespace tarnd::test {

namespace {

// Indexed by the value of Node, so the order must follow the enum: Node::kR2 is 2 and gives "r2".
constexpr const char* kNodeNames[] = {"client", "r1", "r2", "r3", "server"};
const std::string kLabScript = std::string(TARND_SOURCE_DIR) + "/scripts/lab.sh";

std::string NewPrefix() {
  static std::atomic<int> counter{0};
  return fmt::format("tl{}x{}", getpid(), counter++);
}

// Starts "lab.sh guard <prefix>" in its own session, reading from a pipe
// that only this process holds open: when this process ends, however it
// ends, the watchdog sees end of input and tears the lab down.
int StartGuard(const std::string& prefix, int* write_fd) {
  int fds[2];
  // O_CLOEXEC closes the write end in the watchdog and in other programs this process starts. A
  // copy left open in one of them would keep the end of input from arriving.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // In a session of its own, the watchdog does not get the Ctrl-C that ends the test run, and
    // survives to clean up.
    setsid();
    dup2(fds[0], 0);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execlp("bash", "bash", kLabScript.c_str(), "guard", prefix.c_str(), nullptr);
    _exit(127);
  }
  close(fds[0]);
  if (pid < 0) {
    close(fds[1]);
    return -1;
  }
  *write_fd = fds[1];
  return pid;
}

}  // namespace

Lab::Lab(Topology topology) : prefix_(NewPrefix()) {
  guard_pid_ = StartGuard(prefix_, &guard_fd_);
  if (guard_pid_ < 0) {
    error_ = "cannot start the lab's watchdog";
    return;
  }
  ok_ = Script("up", topology == Topology::kECMP ? "ecmp" : "");
}

Lab::~Lab() {
  Script("down");
  // The pipe must be closed before waitpid: the watchdog waits for end of input, so the opposite
  // order would hang.
  if (guard_fd_ >= 0) close(guard_fd_);
  if (guard_pid_ > 0) waitpid(guard_pid_, nullptr, 0);
}

bool Lab::Script(const std::string& verb, const std::string& topology) {
  std::vector<std::string> argv{"bash", kLabScript, verb, prefix_};
  if (!topology.empty()) argv.push_back(topology);
  auto r = RunProgram(argv);
  if (r.code != 0) {
    error_ = fmt::format("lab.sh {} {} failed with code {}: {}{}", verb, prefix_, r.code, r.out,
                         r.err);
    return false;
  }
  return true;
}

std::string Lab::Ns(Node n) const {
  return prefix_ + "-" + kNodeNames[static_cast<int>(n)];
}

IpAddr Lab::Addr(Node n, bool v6) {
  int i = static_cast<int>(n);
  // The client is the near end of link 1; every other node the far end of
  // the link that reaches it.
  int link = i == 0 ? 1 : i;
  uint8_t host = i == 0 ? 1 : 2;
  if (!v6) return IpAddr::V4({10, 66, static_cast<uint8_t>(link), host});
  // Bytes 2 and 3 form the second group of the address, so the server, on link 4 with host 2,
  // becomes fd66:4::2.
  std::array<uint8_t, 16> b{};
  b[0] = 0xfd;
  b[1] = 0x66;
  b[3] = static_cast<uint8_t>(link);
  b[15] = host;
  return IpAddr::V6(b);
}

ProcessResult Lab::Exec(Node n, const std::vector<std::string>& argv, int timeout_seconds) const {
  RunOptions opts;
  opts.netns = Ns(n);
  opts.timeout_seconds = timeout_seconds;
  return RunProgram(argv, opts);
}

bool Lab::AddRule(Node n, const std::string& chain, const std::string& rule) {
  int i = static_cast<int>(n);
  // The chains accept by default, so creating them changes no traffic. The flag is set only after
  // nft succeeds, so a failed setup is tried again on the next call.
  if (!tables_[i]) {
    const char* setup =
        "add table inet lab\n"
        "add chain inet lab forward { type filter hook forward priority 0; policy accept; }\n"
        "add chain inet lab input { type filter hook input priority 0; policy accept; }\n"
        "add chain inet lab output { type filter hook output priority 0; policy accept; }\n";
    RunOptions opts;
    opts.netns = Ns(n);
    opts.stdin_text = setup;
    auto r = RunProgram({"nft", "-f", "-"}, opts);
    if (r.code != 0) {
      error_ = "nft table setup failed: " + r.err;
      return false;
    }
    tables_[i] = true;
  }
  // The rule travels as one argument with no shell in between, so characters such as "<" need no
  // quoting.
  auto r = Exec(n, {"nft", "add rule inet lab " + chain + " " + rule});
  if (r.code != 0) {
    error_ = fmt::format("nft add rule inet lab {} {}: {}", chain, rule, r.err);
    return false;
  }
  return true;
}

bool Lab::AddLoss(Node n, int percent) {
  // nft accepts 0..99 after "<"; everything is a plain drop.
  if (percent >= 100) return AddRule(n, "forward", "counter drop");
  // numgen yields 0 to 99, so a percent of 30 drops the packets that draw 0 to 29.
  return AddRule(n, "forward", fmt::format("numgen random mod 100 < {} counter drop", percent));
}

long Lab::Packets(Node n, const std::string& chain) const {
  auto r = Exec(n, {"nft", "list", "chain", "inet", "lab", chain});
  if (r.code != 0) return -1;
  long sum = 0;
  const std::string key = "counter packets ";
  // Adds up the number after each "counter packets ", where strtol stops at the following space:
  // counters of 3 and 4 give 7. Rules without a counter add nothing.
  for (size_t at = r.out.find(key); at != std::string::npos; at = r.out.find(key, at + 1)) {
    sum += std::strtol(r.out.c_str() + at + key.size(), nullptr, 10);
  }
  return sum;
}

bool Lab::ClearRules(Node n) {
  int i = static_cast<int>(n);
  if (!tables_[i]) return true;
  auto r = Exec(n, {"nft", "delete table inet lab"});
  if (r.code != 0) {
    error_ = "nft delete table failed: " + r.err;
    return false;
  }
  // Deleting the table removed its chains too, so the next AddRule has to build them again.
  tables_[i] = false;
  return true;
}

bool Lab::RunIn(Node n, const std::function<void()>& fn) const {
  bool entered = false;
  std::string path = "/run/netns/" + Ns(n);
  // setns moves only the calling thread, so the caller stays in its own namespace. The join below
  // keeps the captured references valid and makes entered ready to read.
  std::thread t([&] {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    bool in = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (!in) return;
    entered = true;
    fn();
  });
  t.join();
  return entered;
}

}  // namespace tarnd::test

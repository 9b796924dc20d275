/*
 * Runs a program with both output streams piped back, so that a test can watch and signal it while
 * it lives. The constructor forks and starts a thread in Reader, which appends to out_ and err_
 * under mu_, wakes WaitForOutput and enforces the deadline. Wait joins that thread before it reaps
 * the process and builds the result. The reaped_ and status_ fields are used without the lock, so
 * Signal and Wait belong on one thread.
 */
#include "tests/support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/test_dns.h"

namespace tarnd::test {

Child::Child(const std::vector<std::string>& argv_in, const RunOptions& opts) {
  std::vector<std::string> argv;
  // "ip netns exec" replaces itself with the program, so pid_ is still the program's own pid and
  // signals reach it directly.
  if (!opts.netns.empty()) argv = {"ip", "netns", "exec", opts.netns};
  argv.insert(argv.end(), argv_in.begin(), argv_in.end());
  UseNoDnsByDefault();
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;
  deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The test process may have signals blocked or ignored; start clean.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals and the signal mask both survive execvp, so they have to be reset here,
    // before it.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(s, SIG_DFL);
    for (const auto& e : opts.env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  // While the parent held a write end, Reader would never see the end of the output.
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    return;
  }
  pid_ = pid;
  // Started only after pid_ is set, because Reader kills by that pid.
  reader_ = std::thread([this, o = out[0], e = err[0]] { Reader(o, e); });
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void Child::Reader(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline_ - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 && !killed) {
      kill(pid_, SIGKILL);
      killed = true;
    }
    // A negative timeout would make poll wait forever, so once the deadline has passed it polls in
    // 100 ms steps and drains what the killed child left in the pipes.
    if (poll(fds, 2, left > 0 ? static_cast<int>(left) : 100) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      std::lock_guard lock(mu_);
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The search covers all output since the start, so text printed before this call counts too.
  cv_.wait_for(lock, timeout, [&] { return eof_ || out_.find(text) != std::string::npos; });
  return out_.find(text) != std::string::npos;
}

void Child::Signal(int signo) {
  if (pid_ > 0 && !reaped_) kill(pid_, signo);
}

ProcessResult Child::Wait() {
  ProcessResult r;
  if (pid_ <= 0) return r;
  if (reader_.joinable()) reader_.join();  // ends at the output's end or the life limit
  if (!reaped_) {
    waitpid(pid_, &status_, 0);
    reaped_ = true;
  }
  std::lock_guard lock(mu_);
  r.out = out_;
  r.err = err_;
  // A child killed by a signal reports 128 plus its number, as shells do: SIGKILL (9) gives 137.
  r.code = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  return r;
}

}  // namespace tarnd::test

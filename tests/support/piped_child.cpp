/*
 * Forks the child with its three standard streams on pipes and keeps the parent's ends. A thread
 * drains standard error into err_ under mu_, where Stderr and WaitStderr read it. Wait stores the
 * exit code in code_, which from then on tells Signal and the destructor that the pid has been
 * reaped.
 */
#include "tests/support/piped_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/test_dns.h"

#include <cerrno>

namespace tarnd::test {

std::unique_ptr<PipedChild> PipedChild::StartTarnd(const std::vector<std::string>& args,
                                         const std::vector<std::string>& env,
                                         const std::string& netns) {
  std::vector<std::string> argv;
  if (!netns.empty()) argv = {"ip", "netns", "exec", netns};
  argv.push_back(TARND_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // Must run before environ is copied below, so that the default reaches the child unless env
  // names the same variable.
  UseNoDnsByDefault();
  // The environment is built before fork: the child only calls exec.
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool replaced = false;
    for (const auto& add : env) {
      // Names are compared with their '=': PATH=/x in env drops the inherited PATH=/bin but leaves
      // PATHEXT=1.
      if (kv.substr(0, kv.find('=') + 1) == add.substr(0, add.find('=') + 1)) replaced = true;
    }
    if (!replaced) envs.emplace_back(kv);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int in[2], out[2], err[2];
  // Without close-on-exec the child would hold the write end of its own input and not see it end.
  // dup2 clears the flag on 0, 1 and 2.
  if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(err, O_CLOEXEC) != 0) return nullptr;
  pid_t pid = fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execvpe(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  std::unique_ptr<PipedChild> c(new PipedChild());
  c->pid_ = pid;
  c->in_fd_ = in[1];
  c->out_fd_ = out[0];
  // The raw pointer stays valid because the object lives on the heap and the destructor joins the
  // thread before the members go. The thread closes fd itself.
  c->err_reader_ = std::thread([self = c.get(), fd = err[0]] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard l(self->mu_);
      self->err_.append(buf, static_cast<size_t>(n));
      self->cv_.notify_all();
    }
    close(fd);
  });
  return c;
}

PipedChild::~PipedChild() {
  if (!code_) {
    // The kill comes before the join: the reader stops once the write end of standard error is
    // closed.
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  CloseStdin();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_reader_.joinable()) err_reader_.join();
}

void PipedChild::CloseStdin() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

// A reaped pid may be given to another process, so code_ is tested first.
bool PipedChild::Signal(int sig) const { return !code_ && kill(pid_, sig) == 0; }

std::optional<int> PipedChild::Wait(std::chrono::milliseconds timeout) {
  if (code_) return code_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by SIGKILL (9) gives 137. The code is kept because a reaped child cannot be waited
      // for again.
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return code_;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Polled: a child's exit has no descriptor to wait on here.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string PipedChild::Stderr() const {
  std::lock_guard l(mu_);
  return err_;
}

bool PipedChild::WaitStderr(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  // The condition is tested before the first wait, so text that arrived earlier counts too.
  return cv_.wait_for(l, timeout, [&] { return err_.find(text) != std::string::npos; });
}

}  // namespace tarnd::test

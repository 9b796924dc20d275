/*
 * Runs a tool as a child process and collects its output under a time limit and a cancellable
 * context. ExecRunner::Run prepares environment, path and arguments before the fork, learns
 * through a status pipe whether exec worked, then lets Drain read both output pipes together. When
 * time runs out or the context is cancelled, the child is killed and what is left in the pipes is
 * read briefly. Standard output goes to the caller even on failure, while standard error appears
 * only in the error text.
 */
#include "sysnet/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "sysnet/text.h"

extern char** environ;

namespace tarnd::sysnet {
namespace {

// An entry without '=' counts as all name, with an empty value.
std::string Name(const std::string& entry) { return entry.substr(0, entry.find('=')); }
std::string Value(const std::string& entry) {
  auto eq = entry.find('=');
  return eq == std::string::npos ? "" : entry.substr(eq + 1);
}

// Reads what is ready on the open pipes until both close or `until` passes.
// Returns false when the time ran out first.
bool Drain(int fds[2], std::string* sinks[2], std::chrono::steady_clock::time_point until,
           const Context* ctx) {
  // Both pipes are polled together because a child blocked on a full stderr pipe would never
  // finish its stdout. A closed pipe is marked by -1 in the caller's array, so a second call
  // carries on with whatever is still open.
  for (;;) {
    if (fds[0] < 0 && fds[1] < 0) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= until || (ctx && ctx->Done())) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    pollfd p[2];
    int n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      p[n] = {fds[i], POLLIN, 0};
      which[n++] = i;
    }
    // With a context the wait is cut to 50 ms, so a cancel is noticed soon even with 60 s left.
    int wait_ms = static_cast<int>(std::min<long long>(left, ctx ? 50 : left));
    if (poll(p, n, wait_ms) < 0 && errno != EINTR) return false;
    for (int k = 0; k < n; ++k) {
      // A hang-up can come with data still buffered, so the pipe is read until read returns 0.
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t got = read(p[k].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[which[k]]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fds[which[k]]);
        fds[which[k]] = -1;
      }
    }
  }
}

}  // namespace

std::string FindTool(std::string_view name, std::span<const std::string_view> dirs) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::string(name);
  for (std::string_view dir : dirs) {
    std::string path = fmt::format("{}/{}", dir, name);
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0)
      return path;
  }
  return std::string(name);
}

// LC_ALL would override LC_MESSAGES and translate the texts the parsers match. It is removed and
// its value handed to LANG and LC_CTYPE where those are unset: LC_ALL=de_DE.UTF-8 becomes LANG and
// LC_CTYPE with that value plus LC_MESSAGES=C, which keeps the character encoding.
std::vector<std::string> ToolEnvironment(const std::vector<std::string>& env) {
  std::string lc_all;
  std::vector<std::string> out;
  for (const auto& e : env) {
    std::string n = Name(e);
    if (n == "LC_ALL") {
      lc_all = Value(e);
      continue;
    }
    if (n == "LC_MESSAGES") continue;
    out.push_back(e);
  }
  if (!lc_all.empty()) {
    for (const char* var : {"LANG", "LC_CTYPE"}) {
      bool set = false;
      for (auto it = out.begin(); it != out.end();) {
        if (Name(*it) == var) {
          // An empty variable counts as unset and is erased, so that the LC_ALL value can take its
          // place.
          if (Value(*it).empty()) {
            it = out.erase(it);
            continue;
          }
          set = true;
        }
        ++it;
      }
      if (!set) out.push_back(std::string(var) + "=" + lc_all);
    }
  }
  out.push_back("LC_MESSAGES=C");
  return out;
}

RunOutput ExecRunner::Run(const Context& ctx, const std::string& program,
                          const std::vector<std::string>& args) const {
  RunOutput result;
  auto limit = timeout.count() > 0 ? timeout : std::chrono::nanoseconds(std::chrono::seconds(60));

  std::vector<std::string> env;
  if (environment) {
    env = *environment;
  } else {
    std::vector<std::string> env_in;
    for (char** e = environ; e && *e; ++e) env_in.emplace_back(*e);
    env = ToolEnvironment(env_in);
  }
  // These pointers refer into env and argv_s, so neither vector may change before execve.
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // Looked up before fork: the child of a threaded process should only exec.
  const std::string path = FindTool(program);
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv_s) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  // Close-on-exec keeps the pipe ends out of the new program; the copies dup2 makes on 1 and 2 do
  // not inherit the flag.
  int out[2], err[2], status_pipe[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    result.err = Error(fmt::format("pipe: {}", std::strerror(errno)));
    return result;
  }
  if (pipe2(err, O_CLOEXEC) != 0 || pipe2(status_pipe, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    result.err = Error(fmt::format("pipe: {}", std::strerror(errno)));
    return result;
  }
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(path.c_str(), cargv.data(), cenv.data());
    int e = errno;
    (void)!write(status_pipe[1], &e, sizeof e);
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  // The parent must drop its write ends, or its reads would never see end of file.
  close(out[1]);
  close(err[1]);
  close(status_pipe[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    close(status_pipe[0]);
    result.err = Error(fmt::format("fork/exec {}: {}", program, std::strerror(errno)));
    return result;
  }
  int exec_errno = 0;
  // A successful exec closes the status pipe, so read returns 0; a full int means exec failed and
  // carries its errno.
  bool exec_failed = read(status_pipe[0], &exec_errno, sizeof exec_errno) == sizeof exec_errno;
  close(status_pipe[0]);

  std::string errout;
  int fds[2] = {out[0], err[0]};
  std::string* sinks[2] = {&result.out, &errout};
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  bool finished = Drain(fds, sinks, deadline, &ctx);
  std::string ctx_err;
  if (!finished) {
    ctx_err = ctx.Done() ? "context canceled" : "context deadline exceeded";
    kill(pid, SIGKILL);
    // Collects what the child wrote before the kill. The context is left out because a cancelled
    // one would stop this at once, and the 2 s limit covers grandchildren that hold the pipes
    // open.
    Drain(fds, sinks, std::chrono::steady_clock::now() + std::chrono::seconds(2), nullptr);
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  std::string failure;
  if (exec_failed) {
    failure = fmt::format("exec: \"{}\": {}", program, std::strerror(exec_errno));
  } else if (WIFSIGNALED(status)) {
    failure = WTERMSIG(status) == SIGKILL ? "signal: killed"
                                          : fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    failure = fmt::format("exit status {}", WEXITSTATUS(status));
  }
  if (failure.empty() && ctx_err.empty()) return result;
  // When both causes exist they are joined, as in "context canceled (signal: killed)", and trimmed
  // standard error follows after a colon.
  std::string text = failure.empty() ? ctx_err
                     : ctx_err.empty() ? failure
                                       : fmt::format("{} ({})", ctx_err, failure);
  std::string_view trimmed = Trim(errout);
  if (!trimmed.empty()) text += fmt::format(": {}", trimmed);
  result.err = Error(text);
  return result;
}

}  // namespace tarnd::sysnet

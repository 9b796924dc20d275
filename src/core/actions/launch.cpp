// Argument splitting and the process runner of launch actions.
#include "core/actions/launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace tarnd::core {
namespace {

std::string Trimmed(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The output as it is shown: trimmed, then its last kLaunchOutputKept bytes.
std::string Tail(const std::string& out) {
  std::string tail = Trimmed(out);
  if (tail.size() > kLaunchOutputKept) tail = tail.substr(tail.size() - kLaunchOutputKept);
  return tail;
}

// The failure text: the error, then the output's tail when there is one.
Error WithOutput(const std::string& what, const std::string& out) {
  std::string tail = Tail(out);
  return Error(tail.empty() ? what : what + ": " + tail);
}

struct spawnAttrs {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t at;
  spawnAttrs() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&at);
  }
  ~spawnAttrs() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
  }
};

}  // namespace

std::vector<std::string> splitArgs(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool have = false;  // an argument has begun (quotes make even an empty one)
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A backslash escapes the next character, except between single quotes.
    if (c == '\\' && quote != '\'' && i + 1 < text.size()) {
      if (text[i + 1] == '{') cur += '\\';
      cur += text[++i];
      have = true;
      continue;
    }
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      have = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      if (have) out.push_back(std::move(cur));
      cur.clear();
      have = false;
      continue;
    }
    cur += c;
    have = true;
  }
  if (have) out.push_back(std::move(cur));
  return out;
}

Expected<std::string> runProgram(const Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Fail(fmt::format("pipe: {}", std::strerror(errno)));
  // An engine started without some of 0, 1 and 2 gets the pipe there; the
  // child's descriptors are only right when both ends lie above 2.
  for (int& end : pipefd) {
    if (end > 2) continue;
    int moved = ::fcntl(end, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      int err = errno;
      ::close(pipefd[0]);
      ::close(pipefd[1]);
      return Fail(fmt::format("pipe: {}", std::strerror(err)));
    }
    ::close(end);
    end = moved;
  }
  spawnAttrs s;
  // The child: output and error both into the pipe, then input from
  // /dev/null, and nothing else inherited (raw sockets, the RPC streams,
  // store files).
  posix_spawn_file_actions_adddup2(&s.fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&s.fa, pipefd[1], 2);
  posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
#if defined(__APPLE__)
  short closeOthers = POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  short closeOthers = 0;
  posix_spawn_file_actions_addclosefrom_np(&s.fa, 3);
#endif
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&s.at, &none);
  posix_spawnattr_setsigdefault(&s.at, &defaults);
  posix_spawnattr_setpgroup(&s.at, 0);
  posix_spawnattr_setflags(&s.at, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                     POSIX_SPAWN_SETPGROUP | closeOthers));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // A name without a slash is looked up on PATH; nothing is ever given to a
  // shell.
  int rc = program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, program.c_str(), &s.fa, &s.at, argv.data(), environ)
               : ::posix_spawn(&pid, program.c_str(), &s.fa, &s.at, argv.data(), environ);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return Fail(fmt::format("start {}: {}", program, std::strerror(rc)));
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  bool timedOut = false, cancelled = false, eof = false;
  int status = 0;
  bool reaped = false;
  while (!reaped) {
    if (ctx.Done()) {
      cancelled = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    if (!eof) {
      pollfd p{pipefd[0], POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
      if (n > 0) {
        char buf[4096];
        ssize_t got = ::read(pipefd[0], buf, sizeof buf);
        if (got > 0) {
          out.append(buf, static_cast<size_t>(got));
          // Only the tail is ever shown; keep a little more for trimming.
          if (out.size() > 4 * kLaunchOutputKept) out.erase(0, out.size() - 2 * kLaunchOutputKept);
        } else if (got == 0 || errno != EINTR) {
          eof = true;
        }
      }
    } else {
      ctx.WaitFor(std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(20)));
    }
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) reaped = true;
  }
  if (reaped && !eof) {
    // What the program wrote just before it ended (bounded: a child it left
    // behind may keep the pipe open and writing).
    char buf[4096];
    for (int i = 0; i < 16; ++i) {
      pollfd p{pipefd[0], POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      ssize_t got = ::read(pipefd[0], buf, sizeof buf);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
  }
  if (!reaped) {
    // The time limit or the engine's end: the program and everything it
    // started in its group go.
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(pipefd[0]);
  if (timedOut) return Fail(WithOutput(fmt::format("{} did not finish within {}", program,
                                                   fmt::format("{} s", limit.count() / 1000)), out));
  if (cancelled) return Fail(WithOutput(fmt::format("{} was stopped", program), out));
  if (WIFSIGNALED(status)) {
    return Fail(WithOutput(fmt::format("signal: {}", strsignal(WTERMSIG(status))), out));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Fail(WithOutput(fmt::format("exit status {}", WEXITSTATUS(status)), out));
  }
  return Tail(out);
}

Expected<void> checkPermissionFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(fmt::format("{}: {}", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Fail(path + " is not a regular file");
  if (st.st_uid != 0) return Fail(path + " is not owned by root");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Fail(path + " is writable by others than root");
  return {};
}

}  // namespace tarnd::core

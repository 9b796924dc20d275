/*
 * Runs a program with its streams on pipes and returns its output and exit code. The parent writes
 * the input, gathers both outputs in one poll loop until each ends, then reaps the child. RunTarnd
 * puts the binary's path in front and goes through RunProgram, so the same options apply to both.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/test_dns.h"

#include <chrono>
#include <cstring>

namespace tarnd::test {

ProcessResult RunProgram(const std::vector<std::string>& argv_in, const RunOptions& opts) {
  std::vector<std::string> argv;
  if (!opts.netns.empty()) argv = {"ip", "netns", "exec", opts.netns};
  argv.insert(argv.end(), argv_in.begin(), argv_in.end());

  UseNoDnsByDefault();
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // putenv keeps the pointer, not a copy; the strings in opts last until exec.
    for (const auto& e : opts.env) putenv(const_cast<char*>(e.c_str()));
    // The group changes first: once the user is nobody, setgid is no longer permitted.
    if (opts.as_nobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  close(in[0]);
  // If the parent kept these write ends, the loop below would not see the outputs end.
  close(out[1]);
  close(err[1]);
  if (!opts.stdin_text.empty()) {
    (void)!write(in[1], opts.stdin_text.data(), opts.stdin_text.size());
  }
  if (!opts.keep_stdin_open) close(in[1]);

  ProcessResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
  // Both pipes are polled together, so a child that fills one does not block while the parent
  // waits on the other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // Once the deadline has passed, left is no longer positive, and the loop polls in steps of 100
    // ms until the killed child's pipes end.
    if (poll(fds, 2, left > 0 ? static_cast<int>(left) : 100) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the other stream can go on alone.
        fds[i].fd = -1;
        --open_fds;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (opts.keep_stdin_open) close(in[1]);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

ProcessResult RunTarnd(const std::vector<std::string>& args, const RunOptions& opts) {
  std::vector<std::string> argv{TARND_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, opts);
}

}  // namespace tarnd::test

// PipedChild: a tarnd process that keeps running while a test talks to it through
// its standard input and output, sends it signals and waits for its exit.
// Standard error is collected in the background. The destructor kills and
// reaps a child that is still running. Not thread-safe, except Stderr and
// WaitStderr.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnd::test {

class PipedChild {
 public:
  // Starts the tarnd binary under test with `args`, inside `netns` when not
  // empty, with `env` (NAME=value) added to the environment. Null when the
  // process cannot be started.
  static std::unique_ptr<PipedChild> StartTarnd(const std::vector<std::string>& args,
                                           const std::vector<std::string>& env,
                                           const std::string& netns = "");
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  int pid() const { return pid_; }
  int stdin_fd() const { return in_fd_; }
  int stdout_fd() const { return out_fd_; }

  // Closes standard input: the child sees the end of its input.
  void CloseStdin();
  bool Signal(int sig) const;

  // The exit code (128 + signal number when killed), or nullopt when the
  // child is still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  std::string Stderr() const;
  // True once standard error holds `text`; false after `timeout`.
  bool WaitStderr(std::string_view text, std::chrono::milliseconds timeout) const;

 private:
  PipedChild() = default;

  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::optional<int> code_;
  std::thread err_reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string err_;  // guarded by mu_
};

}  // namespace tarnd::test

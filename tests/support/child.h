// A child process that a test talks to while it runs: wait until it has
// printed something, send it a signal, then collect the rest, for tests of
// what a command does on Ctrl-C or a closed pipe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace tarnd::test {

class Child {
 public:
  // Starts `argv` (argv[0] looked up on PATH), inside opts.netns when set,
  // with standard input closed. opts.timeout_seconds bounds the whole life
  // of the child: it is killed with SIGKILL after that.
  Child(const std::vector<std::string>& argv, const RunOptions& opts = {});
  ~Child();  // kills a child still running, and reaps it
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  // Waits until standard output contains `text`; false when the output
  // ended or `timeout` passed first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);

  void Signal(int signo);

  // Waits for the child to exit (within the life limit) and returns its
  // exit code and everything it printed.
  ProcessResult Wait();

 private:
  void Reader(int out_fd, int err_fd);

  int pid_ = -1;
  std::chrono::steady_clock::time_point deadline_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;  // guarded by mu_
  bool eof_ = false;       // guarded by mu_
  std::thread reader_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace tarnd::test

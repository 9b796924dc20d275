// Running the built tarnd binary as a child process and collecting what it
// prints, for end-to-end tests.
#pragma once

#include <string>
#include <vector>

namespace tarnd::test {

struct ProcessResult {
  int code = -1;    // exit code, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunOptions {
  bool as_nobody = false;           // drop to user and group nobody first
  std::string netns;                // run inside this network namespace
  std::string stdin_text;           // written to standard input, then closed
  bool keep_stdin_open = false;     // keep standard input open until the child exits
  std::vector<std::string> env;     // extra NAME=value entries
  int timeout_seconds = 60;         // killed with SIGKILL after this
};

// Runs the tarnd binary under test with `args` and waits for it.
ProcessResult RunTarnd(const std::vector<std::string>& args, const RunOptions& opts = {});

// Runs any program (argv[0] is looked up on PATH).
ProcessResult RunProgram(const std::vector<std::string>& argv, const RunOptions& opts = {});

}  // namespace tarnd::test

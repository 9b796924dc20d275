// Running the system's networking tools: a time limit, output collected
// separately from errors, and messages forced into the plain C locale so
// that the parsers see the texts they expect.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarnd::sysnet {

// What a tool printed on standard output (kept also on failure) and, when it
// failed, why: the failure, preceded by the context's error when the context
// ended or the time limit passed ("context deadline exceeded (signal:
// killed)"), followed by ": " and the trimmed standard error when not empty.
struct RunOutput {
  std::string out;
  std::optional<Error> err;
};

class ExecRunner {
 public:
  // 0 or less means 60 s.
  std::chrono::nanoseconds timeout{0};

  // Runs `program` (a path, or a name looked up on PATH) with `args`. Safe to
  // call from several threads.
  RunOutput Run(const Context& ctx, const std::string& program,
                const std::vector<std::string>& args) const;
};

// The environment for a tool: LC_ALL and LC_MESSAGES removed; when LC_ALL had
// a value, LANG and LC_CTYPE take it where missing or empty; LC_MESSAGES=C.
std::vector<std::string> ToolEnvironment(const std::vector<std::string>& env);

}  // namespace tarnd::sysnet

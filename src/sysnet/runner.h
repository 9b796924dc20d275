// Running the system's networking tools: a time limit, output collected
// separately from errors, and messages forced into the plain C locale so
// that the parsers see the texts they expect.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
  // When set, the tool's whole environment (nothing of the process's own
  // is passed on); otherwise the process's, made plain by ToolEnvironment.
  std::optional<std::vector<std::string>> environment;

  // Runs `program` (a path, or a name looked up with FindTool) with `args`.
  // Safe to call from several threads.
  RunOutput Run(const Context& ctx, const std::string& program,
                const std::vector<std::string>& args) const;
};

// Where the system's tools live. Debian puts some (iw) in /sbin, which is off
// a normal user's PATH, so names are looked up here rather than on PATH.
inline constexpr std::array<std::string_view, 4> kToolDirs = {"/usr/sbin", "/sbin", "/usr/bin",
                                                             "/bin"};

// The path of the first executable file named `name` in `dirs`; `name`
// unchanged when it holds a '/' or no folder has it (running it then fails
// with "No such file or directory").
std::string FindTool(std::string_view name, std::span<const std::string_view> dirs = kToolDirs);

// The environment for a tool: LC_ALL and LC_MESSAGES removed; when LC_ALL had
// a value, LANG and LC_CTYPE take it where missing or empty; LC_MESSAGES=C.
std::vector<std::string> ToolEnvironment(const std::vector<std::string>& env);

}  // namespace tarnd::sysnet

// The dispatcher: turns the process arguments into a run mode and returns the
// exit code (0 success, 1 failure, 2 command-line error, 77 administrator
// rights required; terminal commands return their own).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "engine/app.h"

namespace tarnd::engine {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitAdmin = 77;

// Runs the program with `args` (without the program name). `out` and `err`
// stand for standard output and standard error; in the serve mode `err`
// receives log lines from threads that may outlive Run, so it must live until
// the process ends (Main passes std::cerr).
int Run(const std::vector<std::string>& args, const App& app, std::ostream& out,
        std::ostream& err);

// Main(app): Run with the process arguments and standard streams, then exit.
[[noreturn]] void Main(int argc, char** argv, const App& app);

// The frame's usage followed by the application's.
void Usage(std::ostream& w, const App& app);

// "Tarnlight engine 1.0.0 (linux/amd64)\n"
std::string VersionLine(const App& app);

}  // namespace tarnd::engine

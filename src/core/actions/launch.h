// Launching a program for an alert: the argument line split like a shell
// would split words (but nothing is ever run through a shell), and the
// program started directly with its own process group, no inherited
// descriptors, standard input from /dev/null, and a time limit after which
// the whole group is killed. Safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarnd::core {

// Blanks, tabs and line feeds outside quotes separate arguments; single or
// double quotes group and are removed ("" or '' is an empty argument);
// outside single quotes a backslash makes the next character literal, but a
// backslash before "{" is kept (the template escape survives splitting).
std::vector<std::string> splitArgs(std::string_view text);

// The bytes of a program's combined output that are kept: its tail.
inline constexpr size_t kLaunchOutputKept = 300;

// Runs `program` with `args` (argv[1...]): standard input from /dev/null,
// standard output and error into one captured pipe, nothing else
// inherited, in a process group of its own. Waits at most `limit` or until
// `ctx` ends; then the group is killed and the program reaped. A failure
// (start, exit status, signal, time limit) carries the trimmed tail of the
// output after ": ". Succeeds with that tail.
Expected<std::string> runProgram(const Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit);

// Whether the service's permission file allows launching: `path` itself (not
// a link) is a regular file owned by root that no one else may write.
Expected<void> checkPermissionFile(const std::string& path);

}  // namespace tarnd::core

// Where file-writing actions may write: the output folders, the checks on
// names that come from alert definitions, and writes that (for the
// privileged service) never follow a symbolic link below the folder they
// were given.
//
// Pure functions apart from the file operations, which are safe from any
// thread; failures are values with the texts the app shows.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnd::core {

struct OutputDirs {
  std::string Logs;     // empty: none
  std::string Exports;  // empty: none
};

// OutputDir set: OutputDir/logs and OutputDir; only Dir: Dir/logs and
// Dir/exports; neither: none.
OutputDirs outputDirs(const std::string& dir, const std::string& outputDir);

// The last element of `path` when it can name a file or folder; fails with
// "\"x/\" does not end in a file or folder name" otherwise.
Expected<std::string> outputName(std::string_view path);

// NUL, AUX, CON, PRN, CONIN$, CONOUT$, COM0-9, LPT0-9 before the first ".",
// trailing blanks removed, in any letter case.
bool windowsDeviceName(std::string_view name);

// Letters, digits, "-", "." and "_" kept, anything else "_"; no leading or
// trailing "." or "_"; "target" when empty; at most 60 bytes.
std::string safeName(std::string_view text);

// Where an action writes `path`: an absolute path unchanged unless
// `privileged`; otherwise base + "/" + outputName(path) (so a privileged
// engine keeps every file inside its folders). Without a base a relative
// path fails with "the <what> needs a full path".
Expected<std::string> actionPath(std::string_view path, const std::string& base, bool privileged,
                                 std::string_view what);

// Whether openFolder follows symbolic links in the folders it walks.
enum class linkRule {
  kFollow,    // the engine runs as the person using it: paths as given
  kRefuse,    // the privileged service: no link below the trusted prefix
};

// Creates the folder `path` and its missing parents (mode 755) and opens it.
// With kRefuse no element below `trusted` (a prefix of `path` the engine
// chose itself, opened as it is; empty: none) may be a symbolic link. The
// descriptor is close-on-exec; the caller closes it.
Expected<int> openFolder(const std::string& path, const std::string& trusted, linkRule links);

// Appends `line` to the file `name` in the open folder with one write
// (created with mode 644; never through a symbolic link).
Expected<void> appendLine(int folder, const std::string& name, std::string_view line);

// Writes `data` whole to a new file in the open folder: a unique temporary
// name, forced to disk, then renamed to `name`, or to "stem-2.ext",
// "stem-3.ext", ... when that name exists, so two writers never clobber
// each other. Returns the name used.
Expected<std::string> writeNewFile(int folder, const std::string& name, std::string_view data);

}  // namespace tarnd::core

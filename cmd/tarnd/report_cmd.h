// `tarnd report`: traces one target for a few minutes with an in-memory
// engine, then writes the connection report (HTML, Markdown) or the export
// (csv, ndjson) of that window to a file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnd::cli {

// The command: the arguments after "report"; returns the exit code (0; 1 on
// any failure or when standard output was closed by its reader).
int cmdReport(const std::vector<std::string>& arguments);

// The format a report is written in: `format` when given (lower case),
// else from the extension of `out` (".md", ".csv", ".jsonl"/".ndjson";
// ".html", ".htm" or none: "html"). Fails for a format that is not html,
// md, csv or ndjson, and for any other extension without `format`.
[[nodiscard]] Expected<std::string> reportFormat(std::string_view format, std::string_view out);

// Fails unless the folder of `out` exists and can take a new file and `out`
// is not itself a folder, so that minutes of tracing are never lost to a
// typo in the path.
[[nodiscard]] Expected<void> checkOutFolder(const std::string& out);

}  // namespace tarnd::cli

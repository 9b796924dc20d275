// What `tarnd trace` prints: the grid of one target, the JSON line of one
// round (--ndjson) and the final document (--json). Pure functions.
#pragma once

#include <string>
#include <vector>

#include "base/wall_time.h"
#include "model/records.h"

namespace tarnd::cli {

// The engine version named in the --json document.
inline constexpr const char* kEngineVersion = "1.0.0";

// The grid: a blank line, "<title>  <now as the end of the span since
// start>  rounds N", and the right-aligned hop table. Host names and the
// title are made safe for the terminal.
std::string traceGrid(const model::Target& target, const model::Trace& trace, WallTime start,
                      WallTime now);

// One compact JSON object: "target", "address", then the round's own keys.
std::string sampleLine(const model::Target& target, const model::Sample& sample);

struct TraceRow {
  model::Target target;
  model::Trace trace;
};

// The --json document, indented by two spaces, without a final newline:
// {"engine": "tarnlight 1.0.0", "targets": [rows], "version": 1}.
std::string traceDocument(const std::vector<TraceRow>& rows);

}  // namespace tarnd::cli

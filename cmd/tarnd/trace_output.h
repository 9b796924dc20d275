// What `tarnd trace` prints: the grid of one target, the JSON line of one
// round (--ndjson) and the final document (--json). Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/wall_time.h"
#include "model/records.h"

namespace tarnd::cli {

// The engine version named in the --json document.
inline constexpr const char* kEngineVersion = "1.0.0";

// Where a round's path ended: a router (not the destination) answered
// "unreachable" at `ttl`, so every higher TTL only repeats that router.
struct PathEnd {
  int64_t ttl = 0;
  std::string mark;  // "!N", "!H", ... (unreachableMark)
};

// The lowest TTL of `round` answered by an "unreachable" from a router
// other than the destination; nullopt when there is none.
std::optional<PathEnd> unreachableEnd(const model::Sample& round);

// The usual mark of an unreachable code: 0 "!N" (network), 1 "!H" (host),
// 2 "!P" (protocol), 3 "!U" (port), 4 "!F" (fragmentation needed), 5 "!S"
// (source route), 6 "!N", 7 "!H", 9/10/13 "!X" (administratively
// prohibited), 14 "!V", 15 "!C", anything else "!<code>".
std::string unreachableMark(int64_t code);

// Whether a path that ended at `end` still shows `hop`: the routers up to
// the unreachable answer, and the destination entry only when it answered.
bool keptBeforeEnd(const model::Hop& hop, const PathEnd& end);

// The grid: a blank line, "<title>  <now as the end of the span since
// start>  rounds N", and the right-aligned hop table. Host names and the
// title are made safe for the terminal. With `end`, only the rows
// keptBeforeEnd are printed and the unreachable row is followed by a blank
// and the mark; without, the grid is exactly as it always was.
std::string traceGrid(const model::Target& target, const model::Trace& trace, WallTime start,
                      WallTime now, const std::optional<PathEnd>& end = std::nullopt);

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

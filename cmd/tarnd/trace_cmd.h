// `tarnd trace`: traces targets from the terminal with an in-memory engine,
// printing each target's grid after every new round (or every round as a
// JSON line with --ndjson, or one document at the end with --json), until
// Ctrl-C or --count rounds of every target. On a terminal the grids are one
// screen redrawn in place, with keys (q, p, r, n). A target whose name does
// not resolve is reported once and left out; the run ends when none is left.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/wall_time.h"
#include "cli_args.h"
#include "core/engine/engine.h"
#include "model/records.h"
#include "trace_output.h"

namespace tarnd::cli {

// The command: the arguments after "trace"; returns the exit code (0; 1 on
// any failure or when standard output was closed by its reader).
int cmdTrace(const std::vector<std::string>& arguments);

// Prints the target's grid over [start, now], ended at `end` when its
// newest round met an unreachable answer; nothing when the engine has no
// trace for it.
void printTrace(std::ostream& w, core::Engine& engine, WallTime start,
                const model::Target& target, const std::optional<PathEnd>& end = std::nullopt);

// The end of the command: with --json, writes the document of every
// target's trace over [start, now] to std::cout. 0, or 1 when the document
// could not be written.
int finishTrace(core::Engine& engine, const std::vector<model::Target>& targets, WallTime start,
                const CliOptions& options);

}  // namespace tarnd::cli

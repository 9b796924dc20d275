// `tarnd diagnose`: traces one target for a few minutes with an in-memory
// engine, then explains the window (verdict, evidence, next steps), as
// plain text or as one JSON document.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/wall_time.h"
#include "cli_args.h"
#include "model/diagnosis.h"
#include "model/group_diagnosis.h"

namespace tarnd::core {
class Engine;
}

namespace tarnd::cli {

// The command: the arguments after "diagnose"; returns the exit code (0; 1
// on any failure or when standard output was closed by its reader).
int cmdDiagnose(const std::vector<std::string>& arguments);

// Waits `minutes`, calling `progress` with the time left before every
// one-second tick; stops at once when `ctx` ends. Always true.
bool waitMinutes(const Context& ctx,
                 const std::function<void(std::chrono::nanoseconds)>& progress, double minutes);

// Waits `minutes` (ending early when `ctx` ends) while a terminal on
// standard error shows "tracing <typed>… 1m59s left", then ends that line.
void traceWithProgress(const Context& ctx, const std::string& typed, double minutes);

// True for a usable --minutes value; otherwise prints the error.
bool validMinutes(double minutes);

// The frame of the commands that trace first: signals caught, the engine
// built for the targets of `o` (every name resolved first), the wait with
// the progress line, then `finish(engine, target ids in the order given,
// start of the window)`. Returns its exit code, or 1 after a broken pipe or
// when the engine cannot be built.
int traceThen(const CliOptions& o,
              const std::function<int(core::Engine&, const std::vector<std::string>&, WallTime)>& finish);

// The group diagnosis as plain text: the verdict over all targets first,
// then one line per target; outside text filtered for the terminal.
void printGroupDiagnosis(std::ostream& w, const model::GroupDiagnosis& g);

// The time left as the progress line writes it: "1m59s", "2m0s", "45s".
std::string compactLeft(std::chrono::nanoseconds left);

// The diagnosis as plain text; outside text filtered for the terminal.
void printDiagnosis(std::ostream& w, const model::Diagnosis& dg);

}  // namespace tarnd::cli

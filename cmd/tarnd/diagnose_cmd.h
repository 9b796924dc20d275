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
#include "model/diagnosis.h"

namespace tarnd::cli {

// The command: the arguments after "diagnose"; returns the exit code (0; 1
// on any failure or when standard output was closed by its reader).
int cmdDiagnose(const std::vector<std::string>& arguments);

// Waits `minutes`, calling `progress` with the time left before every
// one-second tick; stops at once when `ctx` ends. Always true.
bool waitMinutes(const Context& ctx,
                 const std::function<void(std::chrono::nanoseconds)>& progress, double minutes);

// The time left as the progress line writes it: "1m59s", "2m0s", "45s".
std::string compactLeft(std::chrono::nanoseconds left);

// The diagnosis as plain text; outside text filtered for the terminal.
void printDiagnosis(std::ostream& w, const model::Diagnosis& dg);

}  // namespace tarnd::cli

// The "sample" lines of the NDJSON recording, written straight from the
// stored rounds: no model record per round, one growing buffer, each hop
// address formatted (and aliased when redacting) once per file.
//
// The lines are byte for byte what model::ToJson writes for toModel(round)
// after redactor::sample, behind {"type":"sample", and the redactor meets
// the addresses in the same order, so aliases are numbered alike.
#pragma once

#include <span>
#include <string>

#include "core/export/redactor.h"
#include "core/history/sample.h"
#include "core/stats/trace_stats.h"

namespace tarnd::core {

// Appends one line per round. `routes` may be empty; `r` must outlive the
// call. Not thread-safe (it uses `r`).
void appendSampleLines(std::string& out, std::span<const csample> rounds, const RouteLookup& routes,
                       redactor& r);

}  // namespace tarnd::core

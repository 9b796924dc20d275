// exportData: one loaded window of a target's history, shared by the
// diagnosis, the reports and the exports; and the rule by which rollup
// summaries stand in for raw rounds that are too old or too many.
//
// Pure apart from reading the snapshot's store. The snapshot is shared, so
// the rollup parts (which point into it) stay valid however the value moves.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/history/sample.h"
#include "core/history/tsnap.h"
#include "model/diagnosis.h"
#include "model/sample.h"

namespace tarnd::core {

struct exportData {
  std::shared_ptr<const tsnap> snap;
  int64_t from = 0, to = 0;          // Unix ms; from is moved to the first round when truncated
  std::vector<csample> rounds;       // raw rounds, oldest first
  int64_t truncated = 0;             // the requested from when the round limit cut the window
  std::vector<rollupPart> parts;     // rollups standing in for [from, first raw), oldest first
  int64_t keptFrom = 0;              // Unix ms from which raw rounds are kept on disk
  bool capped = false;               // raw rounds on disk were replaced because of the limit

  // Adds the caveat about rounds left out by the round limit, if any.
  void noteTruncated(model::Diagnosis& dg) const;
};

// (from, to) of a requested window: a zero to is now + 1 ms, a zero from one
// hour before to. kErrBadParams "the time range is empty" when to is not
// after from.
[[nodiscard]] Expected<std::pair<int64_t, int64_t>> exportWindow(int64_t from, int64_t to,
                                                                 int64_t nowMs);

// Loads [from, to) of `snap`. With `analysis` (diagnosis, report) rollups
// may replace raw rounds older than the oldest raw day file or beyond the
// round limit; without it (exports) they do so only for raw rounds that are
// gone, and every kept raw round is returned.
exportData loadExportData(std::shared_ptr<const tsnap> snap, int64_t from, int64_t to,
                          bool analysis);

}  // namespace tarnd::core

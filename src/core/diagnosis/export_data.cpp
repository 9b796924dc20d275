#include "core/diagnosis/export_data.h"

#include <algorithm>

#include "core/engine/errors.h"
#include "core/text/number_text.h"
#include "core/text/wall_text.h"

namespace tarnd::core {

void exportData::noteTruncated(model::Diagnosis& dg) const {
  if (truncated == 0) return;
  dg.Gaps.push_back(fmt::format(
      "The range held more rounds than one analysis reads ({}): only the newest, from {}, were "
      "analysed.",
      groupDigits(static_cast<int64_t>(kMaxWindowRounds)),
      WallText(FromUnixMillis(from), {DateLayout::kLongDate, ClockLayout::kMinutes})));
}

Expected<std::pair<int64_t, int64_t>> exportWindow(int64_t from, int64_t to, int64_t nowMs) {
  if (to == 0) to = nowMs + 1;
  if (from == 0) from = to - 3'600'000;
  if (to <= from) return Fail(CodedError(kErrBadParams, "the time range is empty"));
  return std::pair{from, to};
}

exportData loadExportData(std::shared_ptr<const tsnap> snap, int64_t from, int64_t to,
                          bool analysis) {
  exportData d;
  d.snap = std::move(snap);
  d.from = from;
  d.to = to;
  const tsnap& s = *d.snap;
  auto [rounds, truncated] = s.rounds(from, to);
  d.rounds = std::move(rounds);
  if (s.persistent() && (analysis || !truncated)) {
    // Raw rounds serve the window from `a` on, rollups the time before it:
    // before the oldest raw day file, or before the oldest round the limit
    // let in (rounded up to a whole rollup record, so no record holds rounds
    // that are also read one by one).
    int64_t kept = s.store->rawKeptFrom();
    int64_t keep = kept > 0 && kept < to ? kept : to;
    int64_t a = keep;
    if (truncated && !d.rounds.empty()) a = std::max(keep, s.rollupBoundary(d.rounds.front().t));
    if (from < a) d.parts = s.rollupParts(from, a);
    if (!d.parts.empty()) {
      d.keptFrom = keep;
      d.capped = a > keep;
      auto first = std::lower_bound(d.rounds.begin(), d.rounds.end(), a,
                                    [](const csample& cs, int64_t t) { return cs.t < t; });
      d.rounds.erase(d.rounds.begin(), first);
    }
  }
  if (truncated && d.parts.empty() && !d.rounds.empty()) {
    d.truncated = d.from;
    d.from = d.rounds.front().t;
  }
  return d;
}

}  // namespace tarnd::core

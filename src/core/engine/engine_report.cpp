// The connection report entry: the window loaded like a diagnosis', then
// the report gathered and written as HTML or Markdown without the lock.
// csv and ndjson requests are exports.
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"
#include "core/engine/engine.h"
#include "core/engine/errors.h"
#include "core/report/report.h"

namespace tarnd::core {

// Gathers one target's report from an already loaded window, for both Report and GroupReport. The
// input carries the address of d and a callback that refers to its snapshot, so d has to stay
// alive and in place for as long as either may be used.
Expected<reportData> Engine::reportOf(const core::exportData& d, std::string_view profile, bool redact,
                                      const std::string& notes) {
  const tsnap& snap = *d.snap;
  reportInput in{.d = &d, .diag = diagnosisInput(d, profile), .redact = redact,
                 .notes = notes, .version = opt_.Version, .mode = opt_.Mode,
                 .generated = clock_->Now(),
                 .decorate = [this, &snap](std::vector<model::Hop>& hops) { decorate(snap, hops); }};
  return makeReportData(std::move(in));
}

// An empty format means HTML, and case does not matter: "MD" is lowered and takes the Markdown
// path, while the error quotes the spelling the caller gave.
Expected<core::exportFile> Engine::Report(const ReportParams& p) {
  const std::string format = Lower(p.Format);
  const bool markdownDoc = format == "md" || format == "markdown";
  if (!format.empty() && format != "html" && !markdownDoc && format != "csv" && format != "ndjson") {
    return Fail(CodedError(kErrBadParams, fmt::format("unknown report format {} (html, md, csv, ndjson)",
                                                      Quote(p.Format))));
  }
  bool redact = false;
  {
    // The lock covers only the read of the setting and is released before the window is loaded. A
    // value in the request wins over the setting, even an explicit false.
    std::lock_guard lock(mu_);
    redact = p.Redact.value_or(st_.Settings.Redact);
  }
  // These formats return the export directly, with no diagnosis made here; the profile and the
  // notes play no part in them.
  if (format == "csv" || format == "ndjson") {
    return Export(p.Target, p.From, p.To, format == "csv" ? "csv-long" : "ndjson", "", redact);
  }

  Expected<core::exportData> data = exportData(p.Target, p.From, p.To, true);
  if (!data) return Fail(data.error());
  const core::exportData& d = *data;
  Expected<reportData> made = reportOf(d, p.Profile, redact, p.Notes);
  if (!made) return Fail(made.error());
  reportData& r = *made;

  core::exportFile out;
  const std::string base = exportBaseName(d, r.red);
  if (markdownDoc) {
    out = {markdown(r), "report-" + base + ".md", "text/markdown"};
  } else {
    out = {html(r), "report-" + base + ".html", "text/html"};
  }
  return out;
}

// Makes each target's own report first, then the group's diagnosis over the same window, and
// renders both into one document. The first target that fails ends the whole request with its
// error.
Expected<core::exportFile> Engine::GroupReport(const GroupReportParams& p) {
  const std::string format = Lower(p.Format);
  const bool markdownDoc = format == "md" || format == "markdown";
  if (!format.empty() && format != "html" && !markdownDoc) {
    return Fail(CodedError(kErrBadParams, fmt::format("a report of several targets is html or md, not {}",
                                                      Quote(p.Format))));
  }
  if (p.Targets.size() < 2) return Fail(CodedError(kErrBadParams, "a group report needs two targets or more"));
  bool redact = false;
  {
    std::lock_guard lock(mu_);
    redact = p.Redact.value_or(st_.Settings.Redact);
  }
  // One window for every target, so that the reports and the group line up.
  Expected<std::pair<int64_t, int64_t>> w = exportWindow(p.From, p.To, UnixMillis(clock_->Now()));
  if (!w) return Fail(w.error());

  // Each window sits in its own heap allocation because reportOf hands out its address: when the
  // vector grows, only the pointers move and the data stays where it was.
  std::vector<std::unique_ptr<core::exportData>> windows;
  std::vector<reportData> reports;
  GroupDiagnoseParams gp{.Targets = p.Targets,
                         .From = FromUnixMillis(w->first),
                         .To = FromUnixMillis(w->second),
                         .Profile = p.Profile};
  for (const std::string& id : p.Targets) {
    Expected<core::exportData> data = exportData(id, w->first, w->second, true);
    if (!data) return Fail(data.error());
    windows.push_back(std::make_unique<core::exportData>(std::move(*data)));
    Expected<reportData> made = reportOf(*windows.back(), p.Profile, redact, p.Notes);
    if (!made) return Fail(made.error());
    // The group's texts name each target as its own report does, so a
    // redacted report hides the same names in both.
    gp.Labels[id] = made->name;
    reports.push_back(std::move(*made));
  }
  // This has to follow the loop, which fills Labels: for a target without an entry DiagnoseGroup
  // falls back to its stored label or address, which would show in a redacted report. It loads
  // every window again itself, so mu_ must not be held here.
  Expected<model::GroupDiagnosis> g = DiagnoseGroup(gp);
  if (!g) return Fail(g.error());

  // Three targets as Markdown give "report-3-destinations-", the stamp of the window's end, then
  // ".md".
  const std::string base = fmt::format("{}-destinations-{}", reports.size(), fileStamp(w->second));
  if (markdownDoc) return core::exportFile{markdownGroup(*g, reports), "report-" + base + ".md", "text/markdown"};
  return core::exportFile{htmlGroup(*g, reports), "report-" + base + ".html", "text/html"};
}

}  // namespace tarnd::core

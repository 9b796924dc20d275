// The connection report entry: the window loaded like a diagnosis', then
// the report gathered and written as HTML or Markdown without the lock.
// csv and ndjson requests are exports.
#include <utility>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"
#include "core/engine/engine.h"
#include "core/engine/errors.h"
#include "core/report/report.h"

namespace tarnd::core {

// Turns one request into one finished file, or an error. The format is checked first, so an
// unknown one fails before the lock is taken or data is read; an empty one gives HTML. The lock
// covers only the reading of the redact setting and is released before Export or exportData is
// called.
Expected<core::exportFile> Engine::Report(const ReportParams& p) {
  const std::string format = Lower(p.Format);
  const bool markdownDoc = format == "md" || format == "markdown";
  if (!format.empty() && format != "html" && !markdownDoc && format != "csv" && format != "ndjson") {
    return Fail(CodedError(kErrBadParams, fmt::format("unknown report format {} (html, md, csv, ndjson)",
                                                      Quote(p.Format))));
  }
  bool redact = false;
  {
    std::lock_guard lock(mu_);
    // A value in the request wins over the setting, even an explicit false.
    redact = p.Redact.value_or(st_.Settings.Redact);
  }
  if (format == "csv" || format == "ndjson") {
    return Export(p.Target, p.From, p.To, format == "csv" ? "csv-long" : "ndjson", "", redact);
  }

  Expected<core::exportData> data = exportData(p.Target, p.From, p.To, true);
  if (!data) return Fail(data.error());
  // d and snap refer into data, and the decorate callback below captures snap by reference, so
  // data has to stay alive and unmoved until the report is written.
  const core::exportData& d = *data;
  const tsnap& snap = *d.snap;

  reportInput in{.d = &d, .diag = diagnosisInput(d, p.Profile), .redact = redact,
                  .notes = p.Notes, .version = opt_.Version, .mode = opt_.Mode,
                  .generated = clock_->Now(),
                  .decorate = [this, &snap](std::vector<model::Hop>& hops) { decorate(snap, hops); }};
  Expected<reportData> made = makeReportData(std::move(in));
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

}  // namespace tarnd::core

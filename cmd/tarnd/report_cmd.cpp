/*
 * Runs the report command: it parses the arguments, settles the format and the output path, traces
 * through traceThen, and writes the finished report to a file. The checks run before the trace, so
 * a bad option or path costs no waiting. Once the window has passed, a callback asks the engine
 * for a single or a group report and stores the bytes. Each failure ends in exit code 1.
 */
#include "report_cmd.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include "base/quote.h"
#include "cli_args.h"
#include "command_help.h"
#include "core/engine/engine.h"
#include "core/state/atomic_write.h"
#include "diagnose_cmd.h"

namespace tarnd::cli {
namespace {

constexpr const char* kReportUsage =
    "usage: tarnd report <target>... --out report.html [--minutes N] [--format html|md|csv|ndjson] "
    "[--redact]";

std::string lower(std::string_view s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

WallTime wallNow() {
  // system_clock may tick more coarsely than nanoseconds depending on the standard library, so the
  // cast gives one fixed type.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

// A given format wins over the extension, so "r.pdf" with "md" is written as Markdown. Errors
// quote the format as it was typed, not its lower-case form.
Expected<std::string> reportFormat(std::string_view format, std::string_view out) {
  std::string f = lower(format);
  if (f.empty()) {
    // Just the part after the last slash is searched for a dot. For "runs.d/report" the extension
    // is therefore empty and the format html, not an error about ".d/report".
    std::string_view name = out.substr(out.rfind('/') == std::string_view::npos ? 0 : out.rfind('/') + 1);
    size_t dot = name.rfind('.');
    std::string ext = dot == std::string_view::npos ? "" : lower(name.substr(dot));
    if (ext == ".md") return std::string("md");
    if (ext == ".csv") return std::string("csv");
    if (ext == ".jsonl" || ext == ".ndjson") return std::string("ndjson");
    if (ext.empty() || ext == ".html" || ext == ".htm") return std::string("html");
    // r.pdf would otherwise get HTML that no PDF reader opens.
    return Fail(fmt::format(
        "{}: the extension {} names no report format (.html, .md, .csv, .ndjson); add "
        "--format html|md|csv|ndjson to write it anyway",
        Quote(out), Quote(ext)));
  }
  // "markdown" is accepted as a format value but not as an extension: "r.markdown" without a
  // format is refused above.
  if (f == "markdown") f = "md";
  if (f != "html" && f != "md" && f != "csv" && f != "ndjson") {
    return Fail(fmt::format("unknown report format {} (html, md, csv, ndjson)", Quote(format)));
  }
  return f;
}

// Checks the folder before the path itself, so a missing folder is reported as such. Nothing is
// created or changed here.
Expected<void> checkOutFolder(const std::string& out) {
  size_t slash = out.rfind('/');
  // "report.html" gives ".", "/report.html" gives "/", and "out/report.html" gives "out". The root
  // needs its own case because the text before its slash is empty.
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : out.substr(0, slash));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return Fail(fmt::format("the folder {} of {}: {}", Quote(dir), Quote(out), std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(fmt::format("{} is not a folder", Quote(dir)));
  // Adding a file to a folder takes both write and search permission on it.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return Fail(fmt::format("cannot write into the folder {}: {}", Quote(dir), std::strerror(errno)));
  }
  if (slash == out.size() - 1) return Fail(fmt::format("{} names a folder, not a file", Quote(out)));
  // A failing stat is no error here, since the output file usually does not exist yet. An existing
  // regular file passes and is replaced later.
  if (::stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Fail(fmt::format("{} is a folder: name the file to write, such as {}/report.html",
                            Quote(out), out));
  }
  return {};
}

int cmdReport(const std::vector<std::string>& arguments) {
  Expected<CliOptions> parsed = parseArgs(arguments);
  if (!parsed) {
    std::cerr << "error: " << parsed.error().message() << "\n";
    return 1;
  }
  const CliOptions& o = *parsed;
  if (o.help) {
    std::cout << commandHelp("report");
    return 0;
  }
  if (o.args.empty() || o.out.empty()) {
    std::cerr << "error: " << kReportUsage << "\n";
    return 1;
  }
  // validMinutes prints its own error, so nothing is added here.
  if (!validMinutes(o.minutes)) return 1;
  // Everything that can be checked is checked before minutes of tracing.
  Expected<std::string> format = reportFormat(o.format, o.out);
  if (!format) {
    std::cerr << "error: " << format.error().message() << "\n";
    return 1;
  }
  if (Expected<void> ok = checkOutFolder(o.out); !ok) {
    std::cerr << "error: " << ok.error().message() << "\n";
    return 1;
  }
  // Several targets go through GroupReport, while csv and ndjson are accepted for one target only.
  // This needs the settled format, so it comes after reportFormat.
  if (o.args.size() > 1 && *format != "html" && *format != "md") {
    std::cerr << "error: a report of several targets is html or md, not " << Quote(*format) << "\n";
    return 1;
  }

  // Capturing by reference works because traceThen calls this before it returns, while `o` and
  // `format` are still alive.
  return traceThen(o, [&](core::Engine& engine, const std::vector<std::string>& ids, WallTime start) {
    // Expected needs a starting value; both branches below replace this one.
    Expected<core::exportFile> file = Fail("no report");
    if (ids.size() > 1) {
      file = engine.GroupReport(core::GroupReportParams{.Targets = ids,
                                                        .From = UnixMillis(start),
                                                        .To = UnixMillis(wallNow()) + 1,
                                                        .Format = *format,
                                                        .Redact = o.redact});
    } else {
      core::ReportParams params;
      params.Target = ids.front();
      params.From = UnixMillis(start);
      // The end is taken when the report is made, not when the trace began. The extra millisecond
      // puts it past the current one, which UnixMillis cannot divide further.
      params.To = UnixMillis(wallNow()) + 1;
      params.Format = *format;
      params.Redact = o.redact;
      file = engine.Report(params);
    }
    if (!file) {
      std::cerr << "error: " << file.error().message() << "\n";
      return 1;
    }
    // Through a temporary file and a rename: a failure leaves an older
    // file at the path as it was.
    if (Expected<void> w = core::writeFileAtomicUnique(o.out, file->data, 0644); !w) {
      std::cerr << "error: " << w.error().message() << "\n";
      return 1;
    }
    // The confirmation goes to standard error, so standard output stays empty on success.
    std::cerr << "wrote " << o.out << "\n";
    return 0;
  });
}

}  // namespace tarnd::cli

/*
 * Explains the state of a connection, either from a recording file or from a trace run for a set
 * number of minutes, and prints the result as text or JSON. A live run goes through traceThen,
 * which sets up signals and engine, waits for the names, traces with a progress line and then
 * calls back while the engine is still open; the callback picks a single or a group diagnosis. The
 * result is built whole in memory before it is written, and a failed write becomes exit code 1.
 * Progress and errors go to standard error, which keeps them out of the document.
 */
#include "diagnose_cmd.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <iostream>
#include <sstream>

#include "core/diagnosis/diagnose.h"
#include "cli_engine.h"
#include "cli_signals.h"
#include "command_help.h"
#include "trace_recording.h"
#include "core/engine/engine.h"
#include "core/recording/recording.h"
#include "core/state/json_indent.h"
#include "core/text/time_text.h"
#include "core/text/wall_text.h"
#include "model/codec.h"
#include "model/json_writer.h"
#include "sysnet/netid.h"
#include "term_text.h"

namespace tarnd::cli {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDiagnoseUsage =
    "usage: tarnd diagnose <target>... [--minutes N] | tarnd diagnose --file capture.ndjson";
// The in-memory ring holds a day of rounds.
constexpr double kMaxMinutes = 1440;

WallTime wallNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

constexpr core::WallLayout kDayMinutes{core::DateLayout::kLongDate, core::ClockLayout::kMinutes};

}  // namespace

// Rounds to the nearest second before choosing the form, so 59.6s becomes 60 and prints as "1m0s",
// not "60s". 3725 seconds give 3725 / 3600 = 1h, 62 % 60 = 2m and 3725 % 60 = 5s: "1h2m5s".
std::string compactLeft(std::chrono::nanoseconds left) {
  auto secs = static_cast<int64_t>(std::llround(std::chrono::duration<double>(left).count()));
  if (secs < 0) secs = 0;
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m{}s", secs / 60, secs % 60);
  return fmt::format("{}h{}m{}s", secs / 3600, secs / 60 % 60, secs % 60);
}

// Takes the end from the steady clock, so a change of the system time does not stretch or cut the
// wait. The minutes must already be in range, which validMinutes checks: a huge or infinite number
// would not fit the nanosecond count. An ended context cuts the wait short.
bool waitMinutes(const Context& ctx,
                 const std::function<void(std::chrono::nanoseconds)>& progress, double minutes) {
  auto end = std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::duration<double>(minutes * 60));
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    auto left = end - now;
    progress(left);
    // The next whole second of the time left, or the end.
    auto step = left % 1s;
    // With 119.4s left the step is 0.4s, so the next call falls on about 119s; when the remainder
    // is exactly 0, the step becomes a full second, as a wait of zero would make the loop spin.
    if (step <= 0ns) step = std::min<std::chrono::nanoseconds>(1s, left);
    if (ctx.WaitFor(step)) break;
  }
  return true;
}

void traceWithProgress(const Context& ctx, const std::string& typed, double minutes) {
  // The progress line rewrites itself on a terminal; in a log it would be
  // one long line of carriage returns, so it is left out there.
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  waitMinutes(
      ctx,
      [&](std::chrono::nanoseconds left) {
        if (terminal) {
          // The carriage return writes over the previous text, and the blank at the end wipes the
          // letter left behind when the time gets shorter, as from "1m0s" to "59s".
          std::cerr << fmt::format("\rtracing {}… {} left ", termText(typed), compactLeft(left))
                    << std::flush;
        }
      },
      minutes);
  if (terminal) std::cerr << "\n";
}

bool validMinutes(double minutes) {
  // 1440 itself is accepted, 0 is not. The error is printed here, so the caller has just to return
  // its exit code.
  if (std::isfinite(minutes) && minutes > 0 && minutes <= kMaxMinutes) return true;
  std::cerr << fmt::format("error: --minutes must be a number above 0 and at most {}\n", kMaxMinutes);
  return false;
}

void printDiagnosis(std::ostream& w, const model::Diagnosis& dg) {
  w << fmt::format("Verdict: {} (confidence {})\n\n{}\n", termText(dg.Verdict),
                   termText(dg.Confidence), termText(dg.Headline));
  // Without a real period (no start, or an end not after it) the period line is left out, and the
  // incidents below supply the time range instead.
  bool window = dg.From != WallTime{} && dg.To > dg.From;
  if (window) {
    w << fmt::format("\nPeriod: {} – {} · {}\n", core::WallText(dg.From, kDayMinutes),
                     core::WallText(dg.To, kDayMinutes), core::ZoneText(dg.From, dg.To));
  }
  if (dg.Suspect && !dg.Suspect->Owner.empty()) {
    w << fmt::format("\nWhere: hop {} → hop {} ({}): {}\n", dg.Suspect->FromTTL,
                     dg.Suspect->ToTTL, termText(dg.Suspect->ToIP), termText(dg.Suspect->Owner));
  }
  auto list = [&](std::string_view heading, const std::vector<std::string>& items, bool numbered) {
    if (items.empty()) return;
    w << fmt::format("\n{}:\n", heading);
    for (size_t i = 0; i < items.size(); ++i) {
      w << (numbered ? fmt::format("  {}. {}\n", i + 1, termText(items[i]))
                     : fmt::format("  - {}\n", termText(items[i])));
    }
  };
  list("Evidence", dg.Evidence.value_or(std::vector<std::string>{}), false);
  list("What limits this conclusion", dg.Gaps, false);
  list("Next steps", dg.NextSteps.value_or(std::vector<std::string>{}), true);
  if (dg.Incidents && !dg.Incidents->empty()) {
    // The time format is chosen once, for the whole period or from the first incident's start to
    // the last one's end, so the rows share one form. front() and back() rely on the list not
    // being empty, which the condition above ensures.
    core::TimeText tt = core::NewTimeText(window ? dg.From : dg.Incidents->front().Start,
                                          window ? dg.To : dg.Incidents->back().End);
    core::TimeText minutes = tt;
    minutes.clock = core::ClockLayout::kMinutes;
    w << "\nIncidents:\n";
    for (const model::Incident& i : *dg.Incidents) {
      // A resolution above 0 gives the span in minutes with "about" in front; otherwise the format
      // chosen above is used as it is.
      std::string span = i.Resolution > 0 ? "about " + minutes.Span(i.Start, i.End)
                                          : tt.Span(i.Start, i.End);
      w << fmt::format("  {}  {:<8} loss {:.1f}%  p50 {:.1f} ms  p95 {:.1f} ms  {} rounds{}\n",
                       span, i.Kind, i.PL, i.P50, i.P95, i.Count,
                       i.Route ? "  (route change)" : "");
    }
  }
  if (!dg.Patterns.empty()) {
    w << fmt::format("\nPatterns: {}\n", termText(core::patternsText(dg.Patterns)));
  }
}

// Writes a record to standard output as JSON, or as the text `print`
// writes; 1 when writing fails (also when the reader went away).
template <typename Record>
static int writeDocument(const Record& record, bool json, const std::function<void(std::ostream&)>& print) {
  std::string doc;
  if (json) {
    model::JsonWriter w;
    model::WriteJson(w, record);
    doc = core::IndentJson(w.str()) + "\n";
  } else {
    std::ostringstream text;
    print(text);
    doc = text.str();
  }
  // An error state left on the stream would make the write below do nothing and be reported as
  // this document's failure.
  std::cout.clear();
  // Zeroed so that a value from an earlier call is not printed as the cause; if it is still 0
  // after a failed write, the message falls back to "write failed".
  errno = 0;
  std::cout << doc << std::flush;
  if (!std::cout) {
    int err = errno;
    std::cout.clear();
    std::cerr << "error: writing the diagnosis: "
              << (err != 0 ? std::strerror(err) : "write failed") << "\n";
    return 1;
  }
  return 0;
}

static int writeDiagnosis(const model::Diagnosis& dg, bool json) {
  return writeDocument(dg, json, [&](std::ostream& w) { printDiagnosis(w, dg); });
}

// The diagnosis of a whole recording file, without probing: an export, or
// the rounds `tarnd trace --ndjson` wrote.
static int diagnoseFile(const std::string& path, bool json) {
  Expected<std::string> bytes = readRecordingFile(path);
  if (!bytes) {
    std::cerr << "error: " << bytes.error().message() << "\n";
    return 1;
  }
  Expected<core::Recording> rec = readAnyRecording(*bytes);
  if (!rec) {
    std::cerr << "error: " << rec.error().message() << "\n";
    return 1;
  }
  Expected<model::Diagnosis> dg = rec->Diagnose(0, 0, "");
  if (!dg) {
    std::cerr << "error: " << dg.error().message() << "\n";
    return 1;
  }
  return writeDiagnosis(*dg, json);
}

int cmdDiagnose(const std::vector<std::string>& arguments) {
  Expected<CliOptions> parsed = parseArgs(arguments);
  if (!parsed) {
    std::cerr << "error: " << parsed.error().message() << "\n";
    return 1;
  }
  const CliOptions& o = *parsed;
  // Comes before the target check, so "--help" works without a target; a parse error is still
  // reported first.
  if (o.help) {
    std::cout << commandHelp("diagnose");
    return 0;
  }
  if (!o.file.empty()) {
    // A reader that goes away (`| head`) makes the write fail with EPIPE,
    // exit code 1 as on every other path, instead of death by SIGPIPE.
    // Nothing runs long enough here to need the stop signals.
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &before);
    int code = diagnoseFile(o.file, o.json);
    ::sigaction(SIGPIPE, &before, nullptr);
    return code;
  }
  if (o.args.empty()) {
    std::cerr << "error: " << kDiagnoseUsage << "\n";
    return 1;
  }
  if (!validMinutes(o.minutes)) return 1;

  return traceThen(o, [&](core::Engine& engine, const std::vector<std::string>& ids, WallTime start) {
    // One millisecond past the present, so a round stamped at this very instant lies before the
    // end of the window.
    const WallTime to = wallNow() + std::chrono::milliseconds(1);
    if (ids.size() > 1) {
      // Several destinations: one verdict over the path they share first.
      Expected<model::GroupDiagnosis> g =
          engine.DiagnoseGroup(core::GroupDiagnoseParams{.Targets = ids, .From = start, .To = to});
      if (!g) {
        std::cerr << "error: " << g.error().message() << "\n";
        return 1;
      }
      return writeDocument(*g, o.json, [&](std::ostream& w) { printGroupDiagnosis(w, *g); });
    }
    core::DiagnoseParams params;
    params.Target = ids.front();
    params.From = start;
    params.To = to;
    Expected<model::Diagnosis> dg = engine.Diagnose(params);
    if (!dg) {
      std::cerr << "error: " << dg.error().message() << "\n";
      return 1;
    }
    return writeDiagnosis(*dg, o.json);
  });
}

// The shared frame of a timed trace: `finish` gets the open engine, the target ids in argument
// order and the start of the window, and returns an exit code. It must not keep the engine, which
// is stopped and closed right after it returns. Ctrl-C during the trace ends the wait and not the
// command, so `finish` still runs over what was gathered so far.
int traceThen(const CliOptions& o,
              const std::function<int(core::Engine&, const std::vector<std::string>&, WallTime)>& finish) {
  CaughtSignals sig = catchSignals();
  // Taken before the targets exist, so the window holds their first round.
  WallTime start = wallNow();
  Expected<CliEngine> built = cliEngine(sig.ctx, o.args, {}, o);
  if (!built) {
    std::cerr << "error: " << built.error().message() << "\n";
    sig.restore();
    return 1;
  }
  // The diagnosis tells the home network from the ISP's by the gateway and
  // the interface's subnets, as the service knows them from its watcher;
  // only the commands that diagnose ask, so `trace` starts without it.
  if (Expected<sysnet::Network> net = sysnet::CurrentNetwork(sig.ctx, sysnet::SharedHost())) {
    built->engine->SetNetwork(net->Interface, net->Gateway, net->Kind, net->VPN);
  }
  // A name that does not resolve ends the command now, not minutes later.
  std::vector<std::string> ids;
  for (const model::Target& t : built->targets) {
    if (Expected<void> ok = awaitResolution(sig.ctx, *built->engine, t); !ok) {
      std::cerr << "error: " << ok.error().message() << "\n";
      built->cleanup();
      sig.restore();
      return 1;
    }
    ids.push_back(t.ID);
  }
  std::string typed;
  for (const std::string& a : o.args) typed += (typed.empty() ? "" : ", ") + a;
  traceWithProgress(sig.ctx, typed, o.minutes);
  int code = finish(*built->engine, ids, start);
  // Done while the signal handling is still in place; a broken pipe turns a 0 from `finish` into
  // 1.
  code = sig.signals->Code(code);
  // The engine must stop before restore, because its log writes to std::cerr, whose buffer restore
  // swaps back.
  built->cleanup();
  sig.restore();
  return code;
}

// Puts the joint verdict first and the destinations' own verdicts last. Text taken from the result
// passes through termText here, and an addition should keep to that.
void printGroupDiagnosis(std::ostream& w, const model::GroupDiagnosis& g) {
  w << fmt::format("Verdict for all {} destinations: {} (confidence {})\n\n{}\n", g.Targets.size(),
                   termText(g.Verdict), termText(g.Confidence), termText(g.Headline));
  if (g.Suspect && !g.Suspect->Owner.empty()) {
    const model::Segment& s = *g.Suspect;
    w << fmt::format("\nShared segment: hop {} \u2192 hop {} ({}): {}\n", s.FromTTL, s.ToTTL,
                     termText(s.ToIP), termText(s.Owner));
  }
  auto section = [&](std::string_view title, const std::vector<std::string>& items, bool numbered) {
    if (items.empty()) return;
    w << "\n" << title << ":\n";
    for (size_t i = 0; i < items.size(); ++i) {
      w << (numbered ? fmt::format("  {}. ", i + 1) : std::string("  - ")) << termText(items[i]) << "\n";
    }
  };
  section("Evidence", g.Evidence, false);
  section("Caveats", g.Gaps, false);
  section("Next steps", g.NextSteps, true);
  w << "\nEach destination:\n";
  for (const model::GroupMember& m : g.Targets) {
    // A destination without the mark is one that the group diagnosis did not count into the shared
    // problem.
    w << fmt::format("  {}: {} ({}){}\n    {}\n", termText(m.Label), termText(m.Verdict),
                     termText(m.Confidence), m.Shared ? ", shows the shared problem" : "",
                     termText(m.Headline));
  }
}

}  // namespace tarnd::cli

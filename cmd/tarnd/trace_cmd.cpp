#include "trace_cmd.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

#include "cli_engine.h"
#include "cli_signals.h"
#include "command_help.h"
#include "core/history/history_query.h"
#include "live_grid.h"
#include "probe/bounded_queue.h"
#include "target_checks.h"
#include "terminal_screen.h"
#include "trace_output.h"

namespace tarnd::cli {
namespace {

using namespace std::chrono_literals;

constexpr size_t kWakeQueueSize = 1024;
constexpr const char* kTraceUsage =
    "usage: tarnd trace <targets…> [--interval 2.5s] [--protocol icmp|udp|tcp] [--count N] "
    "[--json|--ndjson]";
// How often the loop looks again while a target's name is being looked up,
// so that a failed lookup is said at once rather than an interval later.
constexpr auto kResolvePoll = 100ms;
// Keys reach the loop through the wake queue, behind this byte; target ids
// never start with it.
constexpr char kKeyTag = '\x01';

WallTime wallNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// [start, now] as a history window (its end is exclusive, hence + 1 ms).
core::Focus window(WallTime start, WallTime now) {
  return core::Focus{.From = UnixMillis(start), .To = UnixMillis(now) + 1};
}

// The target id of a "sample" event's payload, or "" for anything else.
std::string sampleTarget(std::string_view name, const std::string& payload) {
  if (name != "sample") return {};
  // With exceptions off, broken JSON gives a discarded value, which is not an object and so ends
  // in the empty id below.
  nlohmann::json j = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return {};
  auto it = j.find("target");
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Per target: where the next read of rounds starts, the rounds seen, how
// far its name resolution is, and its newest round (for the path's end).
struct Progress {
  WallTime from{};  // zero: from the beginning
  int64_t rounds = 0;
  Resolution resolution = Resolution::kPending;
  std::optional<model::Sample> newest;
};

std::optional<PathEnd> endOf(const Progress& p) {
  return p.newest ? unreachableEnd(*p.newest) : std::nullopt;
}

// The live grid's state: the screen, what it shows, and the keys' effects.
struct Live {
  std::unique_ptr<TerminalScreen> screen;
  LiveView view;
  bool quit = false;

  void draw(core::Engine& engine, const std::vector<model::Target>& targets,
            const std::vector<Progress>& progress, bool to_screen) {
    WallTime now = wallNow();
    std::vector<LiveTarget> shown;
    for (size_t i = 0; i < targets.size(); ++i) {
      if (progress[i].resolution == Resolution::kFailed) continue;
      LiveTarget t{targets[i], {}, endOf(progress[i])};
      if (Expected<model::Trace> tr = engine.Trace(targets[i].ID, window(view.since, now))) {
        t.trace = std::move(*tr);
      }
      shown.push_back(std::move(t));
    }
    std::string frame = liveFrame(shown, view, now);
    if (to_screen) {
      screen->Draw(frame);
    } else {
      std::cout << frame << std::flush;
    }
  }

  // Applies one key; true when the frame should be drawn again.
  bool key(char k, core::Engine& engine, const std::vector<model::Target>& targets) {
    switch (k) {
      case 'q':
      case 'Q':
        quit = true;
        return false;
      case 'p':
      case 'P': {
        view.paused = !view.paused;
        std::vector<std::string> ids;
        for (const model::Target& t : targets) ids.push_back(t.ID);
        engine.PauseTargets(ids, view.paused);
        return true;
      }
      case 'r':
      case 'R':
        view.since = wallNow();
        return true;
      case 'n':
      case 'N':
        view.names = !view.names;
        return true;
      default:
        return false;
    }
  }
};

// Looks at the targets whose name is still being looked up. A failed
// lookup is reported once ("error: <target>: <reason>", on standard error
// at once, or kept for after the screen when `live` shows one) and the
// target is removed, so nothing more is tried for it.
void checkResolution(core::Engine& engine, const std::vector<model::Target>& targets,
                     std::vector<Progress>& progress, Live* live) {
  for (size_t i = 0; i < targets.size(); ++i) {
    if (progress[i].resolution != Resolution::kPending) continue;
    Expected<model::Target> now = engine.GetTarget(targets[i].ID);
    if (!now) continue;
    progress[i].resolution = resolutionOf(*now);
    if (progress[i].resolution != Resolution::kFailed) continue;
    std::string line = resolutionFailure(*now);
    (void)engine.RemoveTargets({targets[i].ID}, /*purge=*/true);
    if (live != nullptr) {
      live->view.errors.push_back(std::move(line));
    } else {
      std::cerr << "error: " << line << "\n" << std::flush;
    }
  }
}

}  // namespace

void printTrace(std::ostream& w, core::Engine& engine, WallTime start,
                const model::Target& target, const std::optional<PathEnd>& end) {
  WallTime now = wallNow();
  Expected<model::Trace> tr = engine.Trace(target.ID, window(start, now));
  if (!tr) return;
  w << traceGrid(target, *tr, start, now, end);
}

int finishTrace(core::Engine& engine, const std::vector<model::Target>& targets, WallTime start,
                const CliOptions& options) {
  // The other modes have printed their rounds already, so nothing is left to do.
  if (!options.json) return 0;
  WallTime now = wallNow();
  std::vector<TraceRow> rows;
  for (const model::Target& t : targets) {
    Expected<model::Trace> tr = engine.Trace(t.ID, window(start, now));
    TraceRow row{t, {}};
    if (tr) {
      row.trace = std::move(*tr);
    } else {
      row.trace.Target = t.ID;  // no rounds to show: a null route over the window
      row.trace.From = start;
      row.trace.To = now;
    }
    rows.push_back(std::move(row));
  }
  std::string doc = traceDocument(rows) + "\n";
  // A stream that failed earlier would ignore the write, so its state is cleared first. errno is
  // zeroed so that an older error is not reported as the cause of this one.
  std::cout.clear();
  errno = 0;
  std::cout << doc;
  if (!std::cout) {
    int err = errno;
    std::cout.clear();
    std::cerr << "error: writing the JSON document: "
              << (err != 0 ? std::strerror(err) : "write failed") << "\n";
    return 1;
  }
  return 0;
}

int cmdTrace(const std::vector<std::string>& arguments) {
  Expected<CliOptions> parsed = parseArgs(arguments);
  if (!parsed) {
    std::cerr << "error: " << parsed.error().message() << "\n";
    return 1;
  }
  const CliOptions& o = *parsed;
  if (o.help) {
    std::cout << commandHelp("trace");
    return 0;
  }
  if (o.args.empty()) {
    std::cerr << "error: " << kTraceUsage << "\n";
    return 1;
  }

  CaughtSignals sig = catchSignals();
  auto wake = std::make_shared<probe::BoundedQueue<std::string>>(kWakeQueueSize);
  auto onEvent = [wake](std::string_view name, const std::string& payload) {
    std::string id = sampleTarget(name, payload);
    if (!id.empty()) (void)wake->TryPush(id);  // a full queue drops the id
  };
  // Taken before the targets exist, so the window holds their first round.
  WallTime start = wallNow();
  Expected<CliEngine> built = cliEngine(sig.ctx, o.args, onEvent, o);
  if (!built) {
    std::cerr << "error: " << built.error().message() << "\n";
    sig.restore();
    return 1;
  }
  core::Engine& engine = *built->engine;
  const std::vector<model::Target>& targets = built->targets;
  std::vector<Progress> progress(targets.size());
  const bool grids = !o.json && !o.ndjson;

  // Grids on a terminal are one screen redrawn in place; into a pipe or a
  // file they are printed one after the other, as always.
  Live live;
  live.view.since = start;
  if (grids) {
    live.screen = TerminalScreen::Open([wake](char k) {
      std::string key{kKeyTag, k};
      (void)wake->TryPush(key);
    });
  }
  const bool onScreen = live.screen != nullptr;
  if (onScreen) live.draw(engine, targets, progress, true);

  int failed = 0;
  for (;;) {
    bool pending = false;
    for (const Progress& p : progress) pending = pending || p.resolution == Resolution::kPending;
    auto wait = pending ? std::min<std::chrono::nanoseconds>(o.interval, kResolvePoll) : o.interval;
    std::optional<std::string> woke =
        wake->PopUntil(sig.ctx, std::chrono::steady_clock::now() + wait);
    if (sig.ctx.Done()) break;
    if (woke && woke->size() == 2 && woke->front() == kKeyTag) {
      if (live.key((*woke)[1], engine, targets)) live.draw(engine, targets, progress, true);
      if (live.quit) break;
      continue;
    }
    size_t errorsBefore = live.view.errors.size();
    checkResolution(engine, targets, progress, onScreen ? &live : nullptr);
    bool redraw = live.view.errors.size() != errorsBefore;
    failed = 0;
    bool done = true;
    WallTime now = wallNow();
    for (size_t i = 0; i < targets.size(); ++i) {
      if (progress[i].resolution == Resolution::kFailed) {
        ++failed;
        continue;
      }
      Expected<std::vector<model::Sample>> rounds =
          engine.Samples(targets[i].ID, progress[i].from, now);
      if (rounds && !rounds->empty()) {
        progress[i].from = rounds->back().T + 1ms;
        progress[i].rounds += static_cast<int64_t>(rounds->size());
        progress[i].newest = rounds->back();
        if (o.ndjson) {
          for (const model::Sample& s : *rounds) std::cout << sampleLine(targets[i], s) + "\n";
        }
        if (grids && !onScreen) {
          printTrace(std::cout, engine, start, targets[i], endOf(progress[i]));
        }
        redraw = true;
      }
      if (o.count == 0 || progress[i].rounds < o.count) done = false;
    }
    if (onScreen && redraw) live.draw(engine, targets, progress, true);
    // Nothing left to trace: every name failed to resolve.
    if (failed == static_cast<int>(targets.size())) break;
    if (o.count >= 1 && done) break;
  }

  if (onScreen) {
    // The last frame stays on the terminal after the screen is given back,
    // with any errors also on standard error where they belong.
    live.screen->Restore();
    for (const std::string& e : live.view.errors) std::cerr << "error: " << e << "\n";
    if (failed < static_cast<int>(targets.size())) live.draw(engine, targets, progress, false);
  }
  std::vector<model::Target> traced;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (progress[i].resolution != Resolution::kFailed) traced.push_back(targets[i]);
  }
  int code = finishTrace(engine, traced, start, o);
  // A target that could not be traced makes the run a failure, though the
  // others were traced to the end.
  if (code == 0 && failed > 0) code = 1;
  code = sig.signals->Code(code);
  built->cleanup();
  sig.restore();
  return code;
}

}  // namespace tarnd::cli

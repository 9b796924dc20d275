/*
 * Runs the live trace of one or more targets until a signal arrives or enough rounds are seen.
 * Engine events put target ids into a bounded queue, which serves only to wake the main loop.
 * After each wake the loop reads the new rounds of every target from the engine and prints them as
 * grids or JSON lines. With --json nothing is printed until finishTrace writes one document at the
 * end.
 */
#include "trace_cmd.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>

#include "cli_engine.h"
#include "cli_signals.h"
#include "core/history/history_query.h"
#include "probe/bounded_queue.h"
#include "trace_output.h"

namespace tarnd::cli {
namespace {

using namespace std::chrono_literals;

// The bound keeps memory fixed when events arrive faster than the loop takes them.
constexpr size_t kWakeQueueSize = 1024;
constexpr const char* kTraceUsage =
    "usage: tarnd trace <targets…> [--interval 2.5s] [--protocol icmp|udp|tcp] [--count N] "
    "[--json|--ndjson]";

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

// Per target: where the next read of rounds starts, and the rounds seen.
struct Progress {
  WallTime from{};  // zero: from the beginning
  int64_t rounds = 0;
};

}  // namespace

void printTrace(std::ostream& w, core::Engine& engine, WallTime start,
                const model::Target& target) {
  WallTime now = wallNow();
  // The window always reaches back to the start, so each grid covers the whole run and not just
  // the newest rounds.
  Expected<model::Trace> tr = engine.Trace(target.ID, window(start, now));
  if (!tr) return;
  w << traceGrid(target, *tr, start, now);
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
  if (o.args.empty()) {
    std::cerr << "error: " << kTraceUsage << "\n";
    return 1;
  }

  CaughtSignals sig = catchSignals();
  // Shared with the event callback, which holds its own reference, so the queue lives at least as
  // long as the callback.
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

  // Each pass waits for an event or for one interval, whichever comes first. The popped id is
  // ignored and all targets are read, which is why a dropped id loses no round.
  for (;;) {
    (void)wake->PopUntil(sig.ctx, std::chrono::steady_clock::now() + o.interval);
    if (sig.ctx.Done()) break;
    bool done = true;
    WallTime now = wallNow();
    for (size_t i = 0; i < targets.size(); ++i) {
      Expected<std::vector<model::Sample>> rounds =
          engine.Samples(targets[i].ID, progress[i].from, now);
      if (rounds && !rounds->empty()) {
        // The next read starts 1 ms after the newest round, so that round is not counted or
        // printed twice: after one at .123 it begins at .124.
        progress[i].from = rounds->back().T + 1ms;
        progress[i].rounds += static_cast<int64_t>(rounds->size());
        if (o.ndjson) {
          for (const model::Sample& s : *rounds) std::cout << sampleLine(targets[i], s) + "\n";
        }
        if (grids) printTrace(std::cout, engine, start, targets[i]);
      }
      // With --count 3, targets at 3 and 2 rounds keep the loop going, and the first may pass its
      // count meanwhile. A count of 0 never finishes, which leaves the end to a signal.
      if (o.count == 0 || progress[i].rounds < o.count) done = false;
    }
    if (o.count >= 1 && done) break;
  }

  // The document is written before the engine is cleaned up, because it is read from that engine.
  // Signals stay caught until the cleanup is over.
  int code = sig.signals->Code(finishTrace(engine, targets, start, o));
  built->cleanup();
  sig.restore();
  return code;
}

}  // namespace tarnd::cli

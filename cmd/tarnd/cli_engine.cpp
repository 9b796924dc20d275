/*
 * Sets up an engine for one terminal command: creates it, saves a configuration made from the
 * options, starts it, checks that the prober opened and can send the chosen probe type, then adds
 * the targets. A step that fails after creation runs the same stop function that the caller
 * otherwise gets as the cleanup, so both ways out cancel, wait and close in one order. A separate
 * function polls a target until its name has been looked up.
 */
#include "cli_engine.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <mutex>

#include "probe/new_prober.h"
#include "target_checks.h"

namespace tarnd::cli {
namespace {

// How long the cleanup waits for the engine's shutdown (closing the prober,
// writing what is pending) before it closes the engine anyway.
constexpr std::chrono::seconds kShutdownWait{10};

core::NewProberFunc platformProber() {
  return [](bool privileged, std::shared_ptr<probe::ResultQueue> results, LogFunc log,
            std::chrono::nanoseconds lateWindow) {
    return probe::New({.Privileged = privileged,
                       .Results = std::move(results),
                       .Log = std::move(log),
                       .LateWindow = lateWindow});
  };
}

// Writes whole lines straight to the stream buffer: the engine logs from
// its own threads, and the buffer (not the ostream) is what is thread-safe.
void logToStderr(LogLevel level, std::string_view text) {
  if (level == LogLevel::kInfo) return;
  std::string line = fmt::format("{}: {}\n", LogLevelName(level), text);
  std::cerr.rdbuf()->sputn(line.data(), static_cast<std::streamsize>(line.size()));
}

// Cuts toward zero: 2.5s gives 2500, and 100.9ms gives 100.
int64_t wholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

Expected<CliEngine> cliEngine(const Context& ctx, const std::vector<std::string>& targetTexts,
                              core::EmitFunc onEvent, const CliOptions& options,
                              core::NewProberFunc newProber) {
  core::Options opt;
  opt.Mode = std::string(core::kModeCLI);
  opt.Version = "1.0.0";
  opt.NewProber = newProber ? std::move(newProber) : platformProber();
  opt.Privileged = geteuid() == 0;
  opt.Emit = std::move(onEvent);
  opt.Log = logToStderr;
  Expected<std::unique_ptr<core::Engine>> made = core::Engine::New(std::move(opt));
  if (!made) return Fail(made.error());

  CliEngine out;
  out.engine = std::move(*made);
  core::Engine* e = out.engine.get();
  // A child context: stopping this engine leaves the caller's context running, while the end of
  // the caller's context still reaches the engine.
  Context engineCtx = ctx.WithCancel();
  // Shared by the copies of the lambda below, one of which becomes the cleanup function; a
  // once_flag held by value could not be copied.
  auto once = std::make_shared<std::once_flag>();
  // Keeps the raw engine pointer, which stays valid when the CliEngine is moved to the caller
  // because the engine object itself does not move. It must run before that engine is destroyed.
  auto stop = [once, engineCtx, e] {
    std::call_once(*once, [&] {
      // Without the cancel first, nothing here would tell the engine to end before the wait of up
      // to ten seconds.
      engineCtx.Cancel();
      (void)e->Wait(kShutdownWait);
      e->Close();
    });
  };

  model::Config cfg;
  cfg.Name = "CLI";
  cfg.Protocol = options.protocol;
  cfg.Port = options.port;
  cfg.MaxHops = options.maxHops;
  cfg.TimeoutMs = wholeMillis(options.timeout);
  Expected<model::Config> saved = e->SaveConfig(cfg);
  if (!saved) {
    stop();
    return Fail(saved.error());
  }
  if (options.asn) {
    if (Expected<model::Settings> set = e->SetSettings(R"({"asnLookup":true})"); !set) {
      stop();
      return Fail(set.error());
    }
  }
  if (Expected<void> started = e->Start(engineCtx); !started) {
    stop();
    return Fail(started.error());
  }
  core::Status status = e->GetStatus();
  // Start can succeed although the prober did not open; that failure shows up in the status, and
  // without this check the command would go on with no prober.
  if (!status.ProberError.empty()) {
    stop();
    return Fail(std::move(status.ProberError));
  }
  // A probe type this process cannot send would look like a silent path.
  if (Expected<void> ok = checkProbeType(status.Caps, options.protocol, getegid()); !ok) {
    stop();
    return Fail(ok.error());
  }
  for (const std::string& text : targetTexts) {
    if (Expected<void> ok = checkAddressText(text); !ok) {
      stop();
      return Fail(fmt::format("{}: {}", text, ok.error().message()));
    }
    // The target refers to the saved configuration by its ID, so saving has to come before this.
    Expected<model::Target> t = e->AddTarget(core::AddParams{
        .Address = text,
        .IntervalMs = wholeMillis(options.interval),
        .ConfigID = saved->ID,
        .Keep = "discard",
    });
    if (!t) {
      stop();
      return Fail(fmt::format("{}: {}", text, t.error().message()));
    }
    out.targets.push_back(std::move(*t));
  }
  out.cleanup = stop;
  return out;
}

Expected<void> awaitResolution(const Context& ctx, core::Engine& engine,
                               const model::Target& target) {
  for (;;) {
    Expected<model::Target> now = engine.GetTarget(target.ID);
    if (!now) return Fail(fmt::format("{}: {}", target.Address, now.error().message()));
    switch (resolutionOf(*now)) {
      case Resolution::kResolved:
        return {};
      case Resolution::kFailed:
        return Fail(resolutionFailure(*now));
      case Resolution::kPending:
        break;
    }
    // WaitFor is true once the context has ended. That returns success too, so a caller cannot
    // take success as proof of a resolved name.
    if (ctx.WaitFor(std::chrono::milliseconds(50))) return {};
  }
}

}  // namespace tarnd::cli

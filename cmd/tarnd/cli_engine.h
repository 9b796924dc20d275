// The in-memory engine of the terminal commands: no data folder (nothing is
// saved), mode "cli", one configuration "CLI" made from the options, the
// default settings (with AS lookups when the options ask for them), and the
// command line's targets added to it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli_args.h"
#include "core/engine/engine.h"
#include "core/engine/options.h"
#include "model/records.h"

namespace tarnd::cli {

struct CliEngine {
  std::unique_ptr<core::Engine> engine;
  std::vector<model::Target> targets;  // in argument order
  // Stops the engine (waiting for its shutdown) and closes it; at most once.
  // Nothing of the engine may be used afterwards.
  std::function<void()> cleanup;
};

// Builds and starts the engine; it runs until `ctx` ends or cleanup runs.
// Engine log lines of level "error" and "warn" go to std::cerr as
// "level: text". `onEvent` receives the engine's events (with the engine
// lock held: it must not call the engine). `newProber` replaces the
// platform's prober (tests); empty: the platform prober, privileged when
// the process runs as root.
//
// Errors: the engine's own; the prober's error when it could not be opened;
// "<target>: <reason>" for the first target the engine refuses or that
// only looks like an IPv4 address; the missing piece and what to do when
// the prober cannot send the options' probe type. On error nothing is left
// running.
[[nodiscard]] Expected<CliEngine> cliEngine(const Context& ctx,
                                            const std::vector<std::string>& targetTexts,
                                            core::EmitFunc onEvent, const CliOptions& options,
                                            core::NewProberFunc newProber = {});

// Waits until the engine has looked up the name of `target` (at once for an
// IP address) or `ctx` ends. Error: "<target>: <reason>" when the lookup
// failed. The resolver's own time limits bound the wait.
[[nodiscard]] Expected<void> awaitResolution(const Context& ctx, core::Engine& engine,
                                             const model::Target& target);

}  // namespace tarnd::cli

// Options: what the host gives an engine. Every field is optional; each
// function field replaces a piece of the platform (tests and the terminal
// commands use them), and New fills in the platform's own where empty.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/wall_time.h"
#include "core/resolve/resolver.h"
#include "model/interface.h"
#include "probe/prober.h"
#include "probe/result_queue.h"

namespace tarnd::core {

class FileEnv;
class ActionSink;

// The engine's time source: wall-clock time without a monotonic part.
// Implementations are called from several threads.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
};

// The system clock.
std::shared_ptr<Clock> SystemClock();

using NewProberFunc = std::function<Expected<std::unique_ptr<probe::Prober>>(
    bool privileged, std::shared_ptr<probe::ResultQueue> results, LogFunc log,
    std::chrono::nanoseconds late_window)>;
// Receives an event name ("tick", "sample", ...) and its JSON payload. Called
// with the engine lock held and never twice at once: it must not call back
// into the engine.
using EmitFunc = std::function<void(std::string_view name, const std::string& payload)>;
// Waits `d`; returns early with an error when the context ends.
using SleepFunc = std::function<Expected<void>(const Context& ctx, std::chrono::nanoseconds d)>;
// Runs `job` in the background (it may also drop it; the engine then
// forgets the job when the function object is destroyed).
using AsyncFunc = std::function<void(std::function<void()> job)>;
// Runs a program with arguments and waits for it; ends it when the context
// ends. Returns the tail of what the program wrote; a failure's text carries
// it too.
using ExecFunc = std::function<Expected<std::string>(const Context& ctx, const std::string& program,
                                                     const std::vector<std::string>& args)>;
using InterfacesFunc = std::function<Expected<std::vector<model::Interface>>()>;

inline constexpr std::string_view kModeChild = "child";
inline constexpr std::string_view kModeService = "service";
inline constexpr std::string_view kModeCLI = "cli";

struct Options {
  std::string Dir;        // data folder; empty: an engine without files
  NewProberFunc NewProber;  // empty: probing is unavailable
  bool Privileged = false;
  std::string OutputDir;  // base of the output folders of export and report actions
  EmitFunc Emit;          // empty: events are dropped
  // Called after every change of the settings ("settings.set", an import),
  // with the engine lock held: it must not call back into the engine. The
  // service's listeners follow the settings through it. Empty: nothing.
  std::function<void()> SettingsChanged;
  LogFunc Log;            // empty: lines are dropped
  std::shared_ptr<core::Clock> Clock;        // empty: SystemClock()
  std::shared_ptr<core::Resolver> Resolver;  // empty: the system's DNS (c-ares)
  std::string Mode;       // "child" (default), "service" or "cli"
  std::string Version;    // default "dev"
  ExecFunc Exec;          // empty: DefaultExec()
  InterfacesFunc Interfaces;  // empty: the system's interface list
  SleepFunc Sleep;        // empty: a wait that the context ends
  // Trusted certificate authorities (PEM file) of e-mail and webhook
  // servers; empty: the system's.
  std::string CAFile;
  // "host:port" that every SMTP connection goes to instead of the
  // configured server (the server name is still verified); empty: direct.
  std::string SMTPConnectTo;
  AsyncFunc Async;        // empty: a new thread per job
  // File access of the history stores (tests inject faults through it); not
  // owned, must outlive the engine. nullptr: the platform's files.
  FileEnv* HistoryFiles = nullptr;
  // Runs the actions of alert transitions, outside the engine lock, in place
  // of the engine's own runner (tests watch the queue through it). Empty:
  // the engine runs them.
  std::shared_ptr<ActionSink> Actions;
};

// How long a launched program may run: 60 s, or a shorter positive number
// of milliseconds from the environment variable kLaunchLimitEnv (tests of
// the real binary; a longer value is ignored).
inline constexpr std::string_view kLaunchLimitEnv = "TARND_LAUNCH_LIMIT_MS";
std::chrono::milliseconds LaunchLimit();

// The platform's defaults, as New uses them. DefaultExec runs programs with
// runProgram (input from /dev/null, output captured, no inherited
// descriptors, own process group) and LaunchLimit().
ExecFunc DefaultExec();
InterfacesFunc SystemInterfaces();

}  // namespace tarnd::core

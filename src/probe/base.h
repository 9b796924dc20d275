// proberBase: what every prober implementation shares: the matching core,
// the options and the capability report, with logging through Options.Log.
//
// Built by newBase, which checks the options and creates the core (with
// its outbox delivering to Options.Results); the implementation starts the
// core when its sockets are ready. Thread-safe after construction; `caps`
// is written only before the prober is handed out.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "probe/caps.h"
#include "probe/match/match_core.h"
#include "probe/options.h"

namespace tarnd::probe {

class proberBase {
 public:
  // "probe: Options.Results is required" (kErrResultsRequired) without a
  // results queue. `now` replaces the wall clock in tests.
  [[nodiscard]] static Expected<std::unique_ptr<proberBase>> newBase(Options opts,
                                                                     WallClock now = WallNow);

  matchCore& c() { return *core_; }
  const Options& opts() const { return opts_; }

  // A deep copy of the capability report.
  probe::Caps Caps() const { return caps; }

  // Formats and passes the line to Options.Log, when set.
  template <typename... Args>
  void logf(LogLevel level, fmt::format_string<Args...> format, Args&&... args) const {
    if (opts_.Log) opts_.Log(level, fmt::format(format, std::forward<Args>(args)...));
  }

  probe::Caps caps;

 private:
  proberBase(Options opts, WallClock now);

  Options opts_;
  std::unique_ptr<matchCore> core_;
};

}  // namespace tarnd::probe

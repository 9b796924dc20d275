/*
 * Builds factories that pass the engine's queue, logger and late window on to the platform prober,
 * with the privilege fixed beforehand.
 */
#include "service/prober.h"

#include <unistd.h>

#include "probe/new_prober.h"

namespace tarnd::service {

core::NewProberFunc ProberFactory(bool privileged) {
  // The engine's flag is left unnamed and ignored; the captured one is used.
  return [privileged](bool /*engine_privileged*/, std::shared_ptr<probe::ResultQueue> results,
                      LogFunc log, std::chrono::nanoseconds late_window)
             -> Expected<std::unique_ptr<probe::Prober>> {
    probe::Options opts;
    opts.Privileged = privileged;
    opts.Results = std::move(results);
    opts.Log = std::move(log);
    opts.LateWindow = late_window;
    return probe::New(std::move(opts));
  };
}

// The user id is read once, here, and not again for each prober made.
core::NewProberFunc PlatformProberFactory() { return ProberFactory(geteuid() == 0); }

}  // namespace tarnd::service

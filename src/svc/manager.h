// ServiceManager: what the installer asks of the system's service manager.
//
// The systemd form drives `systemctl` through a CommandRunner (tests give a
// fake program that records its arguments). Every call names the job by its
// label; the job file itself is written by the installer. Methods may be
// called from any thread but are not meant to run concurrently.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarnd::svc {

// Runs a program given by absolute path (argv[0]) with a clean environment;
// returns its combined output or the failure with that output.
struct CommandResult {
  std::string output;
  std::optional<Error> err;
};
using CommandRunner = std::function<CommandResult(const std::vector<std::string>& argv)>;

// The production runner: no PATH search, an environment of only PATH and
// LANG=C, a one-minute limit.
CommandRunner SystemRunner();

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // A short name for messages ("systemd").
  virtual std::string Name() const = 0;
  // Whether the manager runs on this machine; when not, nothing is asked of it.
  virtual bool Running() const = 0;
  // After the job file was written: reload, enable and start the job.
  virtual Expected<void> Start() = 0;
  // Stops the job; it stays installed.
  virtual Expected<void> Stop() = 0;
  // Whether the job is running now.
  virtual bool Active() = 0;
  // Before the job file is removed: disable and stop the job (waits).
  virtual Expected<void> Disable() = 0;
  // After the job file was removed: forget it.
  virtual Expected<void> Reload() = 0;
  // From inside the running job: disable and stop without waiting (a
  // waiting stop from inside would never return).
  virtual Expected<void> DisableFromInside() = 0;
};

// systemd: `systemctl` at `systemctl_path`, the unit "<label>.service";
// running while `run_marker` (/run/systemd/system) exists.
std::unique_ptr<ServiceManager> NewSystemdManager(std::string systemctl_path, std::string label,
                                                  std::string run_marker, CommandRunner runner);

// The systemctl program: /usr/bin/systemctl or /bin/systemctl, whichever
// exists ("/usr/bin/systemctl" when neither does).
std::string SystemctlPath();

}  // namespace tarnd::svc

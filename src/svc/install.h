// Installing, stopping, querying and removing the privileged service.
//
// An Installation knows the job, its paths (all below one root prefix) and
// the service manager. Every operation that changes the system needs root
// and otherwise fails with kErrAdminRequired, changing nothing. Files are
// made and removed through safe_fs.h (no link is followed). Where the
// service manager does not run (a container), Install still writes every
// file and says how to start the service by hand; nothing reports a start
// that did not happen. Not thread-safe; one command uses one Installation.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "svc/manager.h"
#include "svc/paths.h"

namespace tarnd::svc {

// What Install did besides writing the files.
struct InstallOutcome {
  bool started = false;  // the service manager started the service
  std::string note;      // when not started: why, and how to start it by hand
};

struct ServiceState {
  bool installed = false;      // the job file exists
  bool running = false;        // the manager runs it (or, without one, its socket answers)
  bool manager_running = false;
  std::string manager;         // "systemd"
};

class Installation {
 public:
  Installation(JobSpec job, ServicePaths paths, std::unique_ptr<ServiceManager> manager);

  // The real machine: the root prefix of kRootEnv, systemd through
  // SystemctlPath() and SystemRunner().
  static Installation ForSystem(JobSpec job);

  // Replaceable for tests.
  std::function<Expected<std::string>()> self_path;  // the running executable
  std::function<bool()> is_admin;                    // effective uid 0
  std::function<bool(uid_t)> user_exists;            // the user database knows the uid

  const ServicePaths& paths() const { return paths_; }
  const JobSpec& job() const { return job_; }
  ServiceManager& manager() { return *manager_; }

  // Copies the engine, writes the token (owner `user`, group 0, 0600), the
  // log (root, group adm or root, 0640) and the unit, then starts the job.
  [[nodiscard]] Expected<InstallOutcome> Install(std::string_view user);
  // Stops and removes the job, the installed engine, the socket, the token
  // and the app record (and, with `purge`, the data folder); the log stays.
  // Removal failures are ignored.
  [[nodiscard]] Expected<void> Uninstall(bool purge);
  // The running service removing itself: the files first, then the manager
  // forgets the job and disables it without waiting. The data folder stays.
  [[nodiscard]] Expected<void> Retire();
  [[nodiscard]] Expected<void> Stop();
  ServiceState Query();

  // Creates the data folder for the service mode; as root, fails unless
  // only root may write it. Returns a warning text (empty when all is well).
  [[nodiscard]] Expected<std::string> PrepareDataDir();
  // Creates the socket's folder; as root, fails unless only root may write
  // it and every folder above it up to the root prefix (anyone else could
  // put a socket of their own in the service's place).
  [[nodiscard]] Expected<void> PrepareSocketDir();
  // Creates or secures the service log.
  [[nodiscard]] Expected<void> SecureLog();

 private:
  void RemoveFiles();

  JobSpec job_;
  ServicePaths paths_;
  std::unique_ptr<ServiceManager> manager_;
};

// The token: the file's content without surrounding white space, or ""
// when it cannot be read.
std::string ReadToken(const std::string& path);

// 32 random bytes as 64 lower-case hex digits; a failing random source ends
// the process.
std::string NewToken();

// The numeric uid in `user`, or an error naming it.
[[nodiscard]] Expected<uid_t> ParseUid(std::string_view user);

// The group of the service log: "adm" when the system has it, else root.
gid_t LogGroup();

// The running executable, links resolved.
[[nodiscard]] Expected<std::string> SelfPath();

}  // namespace tarnd::svc

#include "engine/service_cmd.h"

#include <unistd.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "engine/logger.h"
#include "engine/options.h"
#include "engine/run.h"
#include "engine/service_run.h"
#include "svc/admin.h"
#include "svc/app_track.h"

namespace tarnd::engine {
namespace {

// Keeps missing rights (77) apart from other failures (1), so that a calling script can tell them
// apart.
int FailureCode(const Error& e) { return e.Is(svc::kErrAdminRequired) ? kExitAdmin : kExitFailure; }

int Install(const std::vector<std::string>& rest, svc::Installation& inst, std::ostream& out,
            std::ostream& err) {
  std::string user = LookupOption(rest, "--user");
  if (user.empty()) {
    err << "error: install needs the user the service is for (--user <uid>)\n\n"
        << kServiceUsage;
    return kExitUsage;
  }
  auto done = inst.Install(user);
  if (!done) {
    err << "install failed: " << done.error().message() << "\n";
    return FailureCode(done.error());
  }
  std::string app = LookupOption(rest, "--app");
  if (app.empty()) {
    if (auto self = svc::SelfPath()) app = svc::AppFromEngine(*self);
  }
  svc::AppTracker tracker(inst.paths().app_record,
                          {&svc::RealFs(), svc::LookupUser, inst.paths().token});
  auto recorded = tracker.RecordApp(app);
  if (!recorded) {
    err << "note: the service cannot keep track of its app: " << recorded.error().message()
        << "\n";
  } else if (!*recorded) {
    err << "note: the app's location is unknown, so the service stays until it is uninstalled\n";
  }
  if (!done->started) {
    out << "installed, not started: " << done->note << "\n";
    return kExitOK;
  }
  out << "installed and started\n";
  return kExitOK;
}

int Status(svc::Installation& inst, std::ostream& out) {
  svc::ServiceState s = inst.Query();
  // The ordered variant prints the keys in the order they are set here.
  nlohmann::ordered_json j;
  j["binary"] = inst.paths().binary;
  j["installed"] = s.installed;
  j["running"] = s.running;
  j["socket"] = inst.paths().socket;
  j["token"] = inst.paths().token;
  j["manager"] = s.manager_running ? s.manager : s.manager + " is not running";
  out << j.dump() << "\n";
  return kExitOK;
}

}  // namespace

// The values are matched by position, so their order must follow that of JobSpec.
svc::JobSpec JobFor(const Spec& spec) { return {spec.Label, spec.Description, spec.Args}; }

int ServiceCommand(const std::string& sub, const std::vector<std::string>& rest, const App& app,
                   svc::Installation& inst, std::ostream& out, std::ostream& err) {
  if (sub == "run") return ServiceRun(app, inst, err);
  if (sub == "install") return Install(rest, inst, out, err);
  if (sub == "uninstall") {
    // Tested before Uninstall is called, so a user without rights gets code 77 before any removal
    // is tried.
    if (!svc::IsAdmin()) {
      err << "uninstall failed: " << svc::kErrAdminRequired.message() << "\n";
      return kExitAdmin;
    }
    auto r = inst.Uninstall(HasFlag(rest, "--purge"));
    if (!r) {
      err << "uninstall failed: " << r.error().message() << "\n";
      return FailureCode(r.error());
    }
    out << "removed\n";
    return kExitOK;
  }
  if (sub == "stop") {
    auto r = inst.Stop();
    if (!r) {
      err << "stop failed: " << r.error().message() << "\n";
      return FailureCode(r.error());
    }
    out << "stopped\n";
    return kExitOK;
  }
  // Reached for "status", since Run lets through just the five known names.
  return Status(inst, out);
}

}  // namespace tarnd::engine

/*
 * Turns the requests of ServiceManager into systemctl runs for the unit "<label>.service". Control
 * passes from a method through Call, which puts the program path before the arguments, to the
 * CommandRunner; a failure comes back with those arguments in front of its message. Running looks
 * only at the marker folder and starts no program.
 */
#include "svc/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sysnet/runner.h"

namespace tarnd::svc {
namespace {

class SystemdManager final : public ServiceManager {
 public:
  SystemdManager(std::string systemctl, std::string label, std::string marker,
                 CommandRunner runner)
      : systemctl_(std::move(systemctl)),
        unit_(std::move(label) + ".service"),
        marker_(std::move(marker)),
        run_(std::move(runner)) {}

  std::string Name() const override { return "systemd"; }

  bool Running() const override {
    struct stat st {};
    // lstat does not follow a link, so the marker must itself be a folder; a failed look-up counts
    // as not running.
    return lstat(marker_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  Expected<void> Start() override {
    // systemd has to re-read its unit files first, or enable could act on an outdated definition.
    // If the reload fails, enable is not tried.
    if (auto r = Call({"daemon-reload"}); !r) return r;
    return Call({"enable", "--now", unit_});
  }
  Expected<void> Stop() override { return Call({"stop", unit_}); }
  // Any failure the runner reports counts as inactive, whatever its cause.
  bool Active() override { return Call({"is-active", "--quiet", unit_}).has_value(); }
  Expected<void> Disable() override { return Call({"disable", "--now", unit_}); }
  Expected<void> Reload() override { return Call({"daemon-reload"}); }
  Expected<void> DisableFromInside() override {
    // --no-block queues the stop and returns, so systemctl does not wait for the very process that
    // called it.
    return Call({"--no-block", "disable", "--now", unit_});
  }

 private:
  Expected<void> Call(std::vector<std::string> args) {
    std::vector<std::string> argv{systemctl_};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult r = run_(argv);
    if (!r.err) return {};
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    return Fail(Error(fmt::format("systemctl {}: {}", joined, r.err->message())));
  }

  const std::string systemctl_;
  const std::string unit_;
  const std::string marker_;
  CommandRunner run_;
};

}  // namespace

CommandRunner SystemRunner() {
  return [](const std::vector<std::string>& argv) {
    sysnet::ExecRunner runner;
    // The fixed environment keeps the caller's variables out, and LANG=C keeps messages
    // untranslated.
    runner.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    sysnet::RunOutput out = runner.Run(Context::Background(), argv.at(0), args);
    return CommandResult{out.out, out.err};
  };
}

std::unique_ptr<ServiceManager> NewSystemdManager(std::string systemctl_path, std::string label,
                                                  std::string run_marker, CommandRunner runner) {
  return std::make_unique<SystemdManager>(std::move(systemctl_path), std::move(label),
                                          std::move(run_marker), std::move(runner));
}

std::string SystemctlPath() {
  for (const char* p : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "/usr/bin/systemctl";
}

}  // namespace tarnd::svc

/*
 * Picks what the process does from its first argument and returns the exit code. Run tries help,
 * version, serve and service in that order and looks in app.Commands last, so an application
 * command with one of those names is not reached by calling it directly. Requested help goes to
 * out with code 0; usage shown because of a mistake goes to err with code 2.
 */
#include "engine/run.h"

#include <fmt/format.h>

#include <cstdlib>
#include <iostream>

#include "base/quote.h"
#include "engine/options.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/serve.h"
#include "engine/service_cmd.h"
#include "svc/admin.h"

namespace tarnd::engine {
namespace {

int UnknownCommand(std::string_view name, const App& app, std::ostream& err) {
  err << "unknown command " << Quote(name) << "\n\n";
  Usage(err, app);
  return kExitUsage;
}

// The names here are repeated in the error text in Run, so a new subcommand has to be added in
// both places.
bool IsServiceSubcommand(const std::string& s) {
  return s == "run" || s == "install" || s == "uninstall" || s == "stop" || s == "status";
}

bool IsHelp(const std::string& s) { return s == "-h" || s == "--help" || s == "help"; }

// `help <command>`: the command's own help, as `<command> --help` gives it.
int CommandHelp(const std::string& name, const App& app, std::ostream& out, std::ostream& err) {
  if (name == "service") {
    out << kServiceUsage;
    return kExitOK;
  }
  if (auto it = app.Commands.find(name); it != app.Commands.end()) {
    return it->second({"--help"});
  }
  return UnknownCommand(name, app, err);
}

}  // namespace

void Usage(std::ostream& w, const App& app) {
  // Argument {2}, the program name, is used three times, so the numbered placeholders must keep
  // matching the order of the arguments.
  w << fmt::format(
      "{0} {1}\n\nUsage:\n  {2} serve --stdio\n  {2} service run|install --user <uid/SID> "
      "[--app <path>]|uninstall [--purge]|stop|status\n  {2} version\n",
      app.Name, kVersion, app.Program);
  if (!app.Usage.empty()) w << app.Usage << "\n";
}

std::string VersionLine(const App& app) {
  return fmt::format("{} {} ({}/{})\n", app.Name, kVersion, kOS, kArch);
}

int Run(const std::vector<std::string>& args, const App& app, std::ostream& out,
        std::ostream& err) {
  if (args.empty()) {
    Usage(out, app);
    return kExitOK;
  }
  const std::string& first = args[0];
  if (IsHelp(first)) {
    if (args.size() >= 2) return CommandHelp(args[1], app, out, err);
    Usage(out, app);
    return kExitOK;
  }
  if (first == "-v" || first == "--version" || first == "version") {
    out << VersionLine(app);
    return kExitOK;
  }
  // Arguments after "serve" are not looked at, so "serve" and "serve --stdio" act alike. The
  // nullptr is an empty hook, which Serve skips.
  if (first == "serve") {
    // Shared with the server, which outlives Run (see Serve).
    return Serve(std::make_shared<Logger>(&err), Mode::kChild, Context::Background(), nullptr, app);
  }
  if (first == "service") {
    if (args.size() == 1) {
      Usage(err, app);
      return kExitUsage;
    }
    if (IsHelp(args[1])) {
      out << kServiceUsage;
      return kExitOK;
    }
    if (!IsServiceSubcommand(args[1])) {
      err << "unknown service subcommand " << Quote(args[1])
          << " (run, install, uninstall, stop, status)\n\n"
          << kServiceUsage;
      return kExitUsage;
    }
    // At least two arguments are certain here, so begin() + 2 is valid: "service install --user
    // 501" leaves {"--user", "501"}, and "service stop" an empty list.
    std::vector<std::string> rest(args.begin() + 2, args.end());
    auto inst = svc::Installation::ForSystem(JobFor(app.spec));
    return ServiceCommand(args[1], rest, app, inst, out, err);
  }
  if (auto it = app.Commands.find(first); it != app.Commands.end()) {
    return it->second(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  return UnknownCommand(first, app, err);
}

void Main(int argc, char** argv, const App& app) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = Run(args, app, std::cout, std::cerr);
  std::cout.flush();
  std::exit(code);
}

}  // namespace tarnd::engine

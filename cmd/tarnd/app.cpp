/*
 * Builds the description of the tarnd program that the engine works from: the service's identity,
 * the usage text and a table of commands. TarnlightApp fills one engine::App and returns it by
 * value, so nothing is shared between calls. The trace, diagnose and report commands plug in
 * directly, while call and web are wrapped so that they work on the paths belonging to the
 * service's label.
 */
#include "app.h"

#include <iostream>

#include "engine/call_cmd.h"
#include "engine/web_cmd.h"
#include "svc/paths.h"

#include "service/setup.h"
#include "diagnose_cmd.h"
#include "report_cmd.h"
#include "trace_cmd.h"

namespace tarnd {
namespace {

// The usage test depends on this layout: a line indented by exactly two blanks counts as a command
// and must start with "tarnd ". Explanations and continued options are therefore indented further
// and titles not at all. Six of the nine lines it counts are here, so adding a command changes
// that number.
constexpr const char* kUsage =
    "\n"
    "Tracing from the command line (an in-memory engine; nothing is saved):\n"
    "  tarnd trace <targets…> [--interval 2.5s] [--protocol icmp|udp|tcp] [--port N] [--count N]\n"
    "              [--max-hops N] [--timeout 3s] [--json|--ndjson]\n"
    "      Traces until Ctrl-C (or --count rounds) and prints the trace grid after every round;\n"
    "      --ndjson prints every round as a JSON line, --json prints the final grid as JSON.\n"
    "  tarnd diagnose <targets…> [--minutes 2] [--interval 2.5s] [--protocol icmp|udp|tcp] [--json]\n"
    "      Traces for a few minutes, then explains the result (verdict, evidence, next steps);\n"
    "      with several targets, first whether they share one problem.\n"
    "  tarnd diagnose --file capture.ndjson[.gz] [--json]\n"
    "      Explains a recording exported by Tarnlight (Export → NDJSON) without probing.\n"
    "  tarnd report <targets…> --out report.html [--minutes 2] [--format html|md|csv|ndjson] "
    "[--redact]\n"
    "      Traces for a few minutes and writes an ISP-ready report.\n"
    "\n"
    "Talking to the installed service:\n"
    "  tarnd call METHOD [JSON-PARAMS] | tarnd call --events\n"
    "      Sends one request to the service and prints its answer (or its events) as JSON.\n"
    "  tarnd web [--no-open]\n"
    "      Prints a one-time sign-in address of the local web view and opens it in a browser.\n"
    "\n"
    "\"tarnd help <command>\" or \"tarnd <command> --help\" prints a command's options.";

}  // namespace

engine::App TarnlightApp() {
  engine::App app;
  app.spec = engine::Spec{
      .Name = "tarnlight",
      .Label = "com.vexmoor.rozo",
      .DisplayName = "Tarnlight Service",
      .Description =
          "Tarnlight continuous traceroute engine (per-hop latency and loss, alerts, diagnosis)",
      .Args = {"service", "run"},
  };
  app.Program = "tarnd";
  app.Name = "Tarnlight engine";
  app.Usage = kUsage;
  app.Setup = service::Setup;
  app.Commands["trace"] = cli::cmdTrace;
  app.Commands["diagnose"] = cli::cmdDiagnose;
  app.Commands["report"] = cli::cmdReport;
  // The label is captured by copy because app is a local that is gone once the function returns.
  // The paths are worked out when the command runs, so the root is read from the environment at
  // that moment.
  app.Commands["call"] = [label = app.spec.Label](const std::vector<std::string>& args) {
    return engine::CallCommand(args, svc::PathsFor(label, svc::RootFromEnv()), std::cout,
                               std::cerr);
  };
  app.Commands["web"] = [label = app.spec.Label](const std::vector<std::string>& args) {
    return engine::WebCommand(args, svc::PathsFor(label, svc::RootFromEnv()), std::cout,
                              std::cerr);
  };
  return app;
}

}  // namespace tarnd

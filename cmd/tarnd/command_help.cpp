/*
 * Keeps the help texts of the three terminal commands as constants and picks one by the command's
 * name. The options common to them come from one macro of string literals, which the compiler
 * joins with the literals around it, so a change there shows in all three texts. The numbers are
 * plain text: when a default or limit changes in the parser or in a command, it has to be changed
 * here by hand.
 */
#include "command_help.h"

namespace tarnd::cli {
namespace {

// Options shared by the commands that probe.
#define TARND_PROBE_OPTIONS                                                                    \
  "  --interval D    time between rounds (default 2.5s, at least 100ms; e.g. 500ms, 1m)\n" \
  "  --protocol P    icmp, udp or tcp (default icmp; echo probes need root or ping sockets)\n"  \
  "  --port N        destination port of udp and tcp probes, 1 to 65535 (default 33434 for\n"  \
  "                  udp, 443 for tcp)\n"                                                       \
  "  --max-hops N    the highest TTL probed (default 30, at most 64)\n"                         \
  "  --timeout D     how long a probe waits for its answer (default 3s, 100ms to 1m)\n"         \
  "  --asn           look up the AS number and name of every hop\n"

// Lists no --minutes, as this command runs until it is interrupted or reaches --count. --ndjson
// and --json are described as alternatives because the parser refuses the two together.
constexpr std::string_view kTrace =
    "usage: tarnd trace <targets…> [options]\n"
    "\n"
    "Traces the targets (host names or IP addresses) with an in-memory engine until Ctrl-C\n"
    "or --count rounds; nothing is saved. On a terminal one grid per target is redrawn in\n"
    "place (keys: q quit, p pause, r reset the figures, n names or addresses); into a pipe\n"
    "or a file the grid is printed after every round.\n"
    "\n"
    "Options:\n" TARND_PROBE_OPTIONS
    "  --count N       stop once every target has N rounds (default 0: until Ctrl-C)\n"
    "  --ndjson        print every round as one JSON line instead of grids\n"
    "  --json          print one JSON document of the grids at the end instead\n"
    "  -h, --help      print this help\n";

// Two usage lines for two ways of working: with --file nothing is probed, so the probe options and
// --minutes have no effect there. The 1440 minutes are one day (24 × 60) and must match the limit
// the command checks.
constexpr std::string_view kDiagnose =
    "usage: tarnd diagnose <target>... [options]\n"
    "       tarnd diagnose --file <recording> [--json]\n"
    "\n"
    "Traces one target for a few minutes, then explains the result: verdict, evidence, where\n"
    "the fault lies and the next steps. With several targets it traces them together and\n"
    "first says whether they share one problem (on the part of the path they have in common)\n"
    "or each has its own, then gives each target's own verdict.\n"
    "With --file it explains a recording instead, without probing: an NDJSON export of\n"
    "Tarnlight (plain or .gz), or what `tarnd trace --ndjson` wrote for one target.\n"
    "\n"
    "Options:\n"
    "  --minutes N     how long to trace (default 2, at most 1440)\n" TARND_PROBE_OPTIONS
    "  --file PATH     explain this recording instead of tracing\n"
    "  --json          print the diagnosis as one JSON document\n"
    "  -h, --help      print this help\n";

// The --minutes line repeats the one in the diagnose text; it stays outside the shared macro
// because trace has no such option, so change both together.
constexpr std::string_view kReport =
    "usage: tarnd report <target>... --out <file> [options]\n"
    "\n"
    "Traces one target for a few minutes, then writes a connection report for the provider\n"
    "(HTML or Markdown) or the export of the rounds (CSV or NDJSON). With several targets the\n"
    "report (HTML or Markdown) opens with their diagnosis together, then has each target's\n"
    "report. The file's folder and format are checked before tracing starts.\n"
    "\n"
    "Options:\n"
    "  -o, --out PATH  the file to write; its extension gives the format (.html, .htm, .md,\n"
    "                  .csv, .ndjson, .jsonl; no extension: html)\n"
    "  --format F      html, md, csv or ndjson, whatever the extension\n"
    "  --redact        replace the addresses on the path by aliases (a public destination\n"
    "                  stays visible)\n"
    "  --minutes N     how long to trace (default 2, at most 1440)\n" TARND_PROBE_OPTIONS
    "  -h, --help      print this help\n";

#undef TARND_PROBE_OPTIONS

}  // namespace

// Names are compared exactly, so "Trace" gives an empty view. The views point to string literals,
// which last as long as the process, so a caller may keep one.
std::string_view commandHelp(std::string_view command) {
  if (command == "trace") return kTrace;
  if (command == "diagnose") return kDiagnose;
  if (command == "report") return kReport;
  return {};
}

}  // namespace tarnd::cli

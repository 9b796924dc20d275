// The command-line options shared by the terminal commands (trace, diagnose,
// report) and their parser. Pure functions, thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnd::cli {

struct CliOptions {
  std::vector<std::string> args;  // positional arguments (targets), in order
  std::chrono::nanoseconds interval = std::chrono::milliseconds(2500);
  std::string protocol = "icmp";  // "icmp", "udp" or "tcp"
  int64_t port = 0;               // 0: the configuration default
  int64_t count = 0;              // rounds per target; 0: until interrupted
  int64_t maxHops = 0;            // 0: the configuration default
  std::chrono::nanoseconds timeout{0};  // 0: the configuration default
  double minutes = 2;
  bool json = false;
  bool ndjson = false;
  std::string file;
  std::string out;
  std::string format;  // lower-cased
  bool redact = false;
  // Look up the AS numbers and names of hops ("asnLookup" of the engine
  // settings, off by default as everywhere else).
  bool asn = false;
  // "--help" or "-h": the command prints its own usage and does nothing else.
  bool help = false;
};

// The shortest interval a terminal command accepts.
inline constexpr std::chrono::milliseconds kMinInterval{100};

// Parses the arguments after the command word. Arguments not starting with
// "-" (and "-" itself) are positional; any number of leading dashes start an
// option; "name=value" or "name value" for options that take a value. Stops
// at the first error, whose message is meant to follow "error: ". Values
// that no command can use are refused here, before anything is probed: a
// negative --count, a --port outside 1 … 65535, a --timeout of 0 or less,
// and --json together with --ndjson.
[[nodiscard]] Expected<CliOptions> parseArgs(const std::vector<std::string>& arguments);

// "2.5s", "500ms", "1m30s" (units ns, us, µs, ms, s, m, h, several in a
// row, optional sign), or a plain decimal number of seconds ("2.5").
// Error: "invalid duration \"x\" (e.g. 2.5s, 500ms, 1m)".
[[nodiscard]] Expected<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace tarnd::cli

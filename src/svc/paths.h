// The service's paths, derived from its label under a root prefix.
//
// The prefix is empty on a real machine ("/var/lib/<label>" ...); tests and
// staged installs point it at a folder of their own, and every path the
// service reads, writes or removes then lies below it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnd::svc {

// The environment variable that moves every service path below a folder.
inline constexpr std::string_view kRootEnv = "TARND_ROOT";

// What the service manager needs to know about the service.
struct JobSpec {
  std::string label;                // every path derives from it
  std::string description;          // one line for the service manager
  std::vector<std::string> args;    // the arguments that start the service mode
};

struct ServicePaths {
  std::string root;        // "" for the real machine
  std::string data;        // <root>/var/lib/<label>
  std::string token;       // <data>/token
  std::string app_record;  // <data>/app.json
  std::string socket;      // <root>/run/<label>.sock
  std::string log;         // <root>/var/log/<label>.log
  std::string binary;      // <root>/usr/local/libexec/<label>/tarnd
  std::string unit;        // <root>/etc/systemd/system/<label>.service
  std::string systemd_run; // <root>/run/systemd/system: present while systemd runs
};

ServicePaths PathsFor(std::string_view label, std::string_view root);

// The prefix from kRootEnv ("" when unset), without a trailing slash.
std::string RootFromEnv();


}  // namespace tarnd::svc

// Settings and SMTP: the engine's global settings, one record per engine.
#pragma once

#include <cstdint>
#include <string>

namespace tarnd::model {

// Mail server for e-mail actions.
struct SMTP {
  std::string From;       // sender address
  std::string Host;       // server host name or address
  int64_t Port = 0;       // default 587
  std::string User;
  std::string Password;   // never handed to clients in clear
  bool StartTLS = false;  // default true
  bool TLS = false;       // TLS from the start

  bool operator==(const SMTP&) const = default;
};

struct Settings {
  SMTP Smtp;
  bool AllowLaunch = false;  // launch actions may run programs
  bool ASNLookup = false;    // look up AS numbers and names of hops
  bool ReverseDNS = false;   // look up host names of hops; default true
  int64_t KeepRawDays = 0;   // days raw rounds stay on disk; default 14
  int64_t KeepDays = 0;      // days rollups stay; default 90
  int64_t MaxPPS = 0;        // global probe rate limit, packets per second; default 200
  bool ShareHops = false;    // targets may share identical probes; default true
  bool Metrics = false;      // serve the metrics endpoint
  int64_t MetricsPort = 0;   // TCP port of the metrics endpoint; default 9649
  bool Web = false;          // serve the local web view
  int64_t WebPort = 0;       // TCP port of the local web view; default 9650
  bool Redact = false;       // hide addresses in exports and reports by default

  bool operator==(const Settings&) const = default;
};

inline constexpr int64_t kDefaultSMTPPort = 587;
inline constexpr int64_t kDefaultKeepRawDays = 14;
inline constexpr int64_t kDefaultKeepDays = 90;
inline constexpr int64_t kDefaultMaxPPS = 200;
inline constexpr int64_t kDefaultMetricsPort = 9649;
inline constexpr int64_t kDefaultWebPort = 9650;

// The settings of a new engine.
Settings DefaultSettings();

// Replaces values of 0 or less by their defaults: keepRawDays 14, keepDays
// 90, maxPps 200, metricsPort 9649, webPort 9650.
void NormalizeSettings(Settings& settings);

}  // namespace tarnd::model

// Config: a named probing configuration, and its normalisation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnd::model {

// Config.Protocol values.
inline constexpr std::string_view kProtocolICMP = "icmp";
inline constexpr std::string_view kProtocolUDP = "udp";
inline constexpr std::string_view kProtocolTCP = "tcp";

// The id and name of the built-in configuration.
inline constexpr std::string_view kDefaultConfigID = "default";
inline constexpr std::string_view kDefaultConfigName = "Default Settings";

// Longest configuration name, in characters.
inline constexpr size_t kMaxConfigNameChars = 20;

struct Config {
  std::string ID;           // "default" or "c" + 12 hex digits
  std::string Name;         // at most 20 characters
  std::string Description;
  std::string Protocol;     // "icmp", "udp" or "tcp"
  int64_t Port = 0;         // destination port for UDP and TCP
  int64_t PortEnd = 0;      // last port of the UDP port range
  bool Paris = false;       // constant flow identifiers within a target
  int64_t TimeoutMs = 0;    // probe timeout
  int64_t SendDelayMs = 0;  // pause between a round's probes; 0 = automatic
  int64_t Size = 0;         // probe packet size in bytes, IP header included
  bool DF = false;          // don't fragment
  std::string Cargo;        // payload pattern
  std::string Interface;    // interface name or local address to send from; "" = system's choice
  int64_t MaxHops = 0;      // highest TTL probed
  bool ExpireHops = false;  // mark hops that stopped answering as expired
  int64_t WarnMs = 0;       // average latency from which a target is "warn"
  int64_t CritMs = 0;       // average latency from which a target is "crit"
  double LossScale = 0;     // full scale of report loss axes, percent

  bool operator==(const Config&) const = default;
};

// The built-in configuration "default" with every default value.
Config DefaultConfig();

// Applies the configuration rules field by field in field order: the name
// cut to its first 20 characters; a protocol other than the three words
// becomes "icmp"; a port outside 1 … 65535 becomes 443 for "tcp", else
// 33434; for "udp" a portEnd below port or above 65535 becomes port + 66
// (at most 65535); timeoutMs below 1 becomes 3000, then 100 … 60 000;
// sendDelayMs 0 … 1000; size below 1 becomes 56, then 28 … 65 000; maxHops
// below 1 becomes 30, then 1 … 64; warnMs and critMs below 1 become 200 and
// 500; a lossScale of 0 or less becomes 30.
void NormalizeConfig(Config& config);

// The first `max_chars` characters of `text` (UTF-8; an invalid byte counts
// as one character and is kept as U+FFFD when the text is cut).
std::string CutToChars(std::string_view text, size_t max_chars);

}  // namespace tarnd::model

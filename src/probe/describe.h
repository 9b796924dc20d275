// describe: the capability report from what opening the sockets showed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "probe/caps.h"

namespace tarnd::probe {

struct capsInputs {
  bool privilegedRequested = false;  // Options.Privileged
  std::optional<Error> icmp4Err;     // the IPv4 ICMP socket failed to open
  std::optional<Error> icmp6Err;     // the IPv6 ICMP socket failed to open
  bool udp4 = false;                 // an IPv4 UDP socket opens
  bool udp6 = false;                 // an IPv6 UDP socket opens
  bool tcp = false;                  // a TCP socket opens (either family)
  // The ICMP sockets are raw: they see router answers to every probe, and
  // UDP and TCP probes need them. Otherwise routers' answers come from each
  // probe socket's own error queue, so UDP and TCP probes work without the
  // ICMP (ping) sockets.
  bool icmpRaw = false;
  bool raw = false;                  // the raw capture prober opened
  std::optional<Error> rawErr;       // why it did not (when requested)
  bool capture = false;              // its packet capture works
  std::optional<Error> captureErr;   // why it does not
  std::vector<std::string> rawNotes; // the raw capture prober's own notes
  bool dontFrag6Refused = false;     // DF refused on the IPv6 ICMP socket
};

probe::Caps describe(const capsInputs& in);

}  // namespace tarnd::probe

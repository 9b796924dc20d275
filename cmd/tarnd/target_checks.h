// Checks the terminal commands make before and while their engine starts,
// so that a typo, a name that does not resolve or a probe type this process
// cannot send is said at once instead of looking like a silent network.
// Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "model/caps.h"
#include "model/target.h"

namespace tarnd::cli {

// Fails for a text made only of digits and dots that is not an IPv4
// address in dotted decimal ("999.1.1.1", "10.1.2"): no host name looks
// like that, and a lookup of it could only fail, slowly.
[[nodiscard]] Expected<void> checkAddressText(std::string_view text);

// Fails when the prober described by `caps` cannot send `protocol` probes
// ("icmp", "udp", "tcp") in this process; the message says what is missing
// and what to do instead. `gid` is the process's effective group, named in
// the advice about ping sockets.
[[nodiscard]] Expected<void> checkProbeType(const model::Caps& caps, std::string_view protocol,
                                            unsigned gid);

enum class Resolution {
  kPending,   // the lookup of the target's name has not answered yet
  kResolved,  // the target has an address to trace (an IP target always has)
  kFailed,    // the lookup failed and nothing is traced
};

// Where the name resolution of `target` stands.
Resolution resolutionOf(const model::Target& target);

// "<address>: <reason>" for a failed lookup, without the resolver's own
// "lookup <address>: " in front of the reason, which would name the target
// twice.
std::string resolutionFailure(const model::Target& target);

}  // namespace tarnd::cli

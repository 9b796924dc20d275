/*
 * Gives early verdicts on a target: whether its text can be an address, whether this process can
 * send the wanted probes, and how far its name lookup has come. Each answer is worked out from the
 * arguments alone, and an empty Expected means no objection.
 */
#include "target_checks.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tarnd::cli {

Expected<void> checkAddressText(std::string_view text) {
  // One character other than a digit or dot clears the flag for good. "10.1.2" goes on to
  // inet_pton and fails, while "1234", "::1" and "a.example" pass unchecked.
  bool dotted = text.find('.') != std::string_view::npos;
  for (char c : text) dotted = dotted && ((c >= '0' && c <= '9') || c == '.');
  if (!dotted) return {};
  in_addr a{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &a) == 1) return {};
  return Fail(std::string(
      "not an IPv4 address: it needs four numbers from 0 to 255 joined by dots (e.g. 192.0.2.1)"));
}

Expected<void> checkProbeType(const model::Caps& caps, std::string_view protocol, unsigned gid) {
  if (protocol == "icmp" && !caps.ICMP) {
    return Fail(fmt::format(
        "echo probes (--protocol icmp, the default) need root or ping sockets, and this system "
        "gives this process neither (net.ipv4.ping_group_range does not include its group {}): "
        "use --protocol udp or --protocol tcp, or run as root",
        gid));
  }
  if ((protocol == "udp" && !caps.UDP) || (protocol == "tcp" && !caps.TCP)) {
    std::string why = caps.Notes.empty() ? std::string("the probe sockets could not be opened")
                                         : fmt::format("{}", fmt::join(caps.Notes, "; "));
    return Fail(fmt::format("{} probes are not available here: {}", protocol, why));
  }
  return {};
}

Resolution resolutionOf(const model::Target& target) {
  // The address is tested first, so it outweighs an error text that is also set.
  if (!target.ResolvedIP.empty()) return Resolution::kResolved;
  return target.ResolveError.empty() ? Resolution::kPending : Resolution::kFailed;
}

std::string resolutionFailure(const model::Target& target) {
  std::string_view reason = target.ResolveError;
  const std::string prefix = "lookup " + target.Address + ": ";
  // The strict size test leaves a reason made of the prefix alone as it is, so the message never
  // ends up without one.
  if (reason.starts_with(prefix) && reason.size() > prefix.size()) reason.remove_prefix(prefix.size());
  return target.Address + ": " + std::string(reason);
}

}  // namespace tarnd::cli

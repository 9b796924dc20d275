// Turning what a person types into a target address: an IP literal (IPv4,
// IPv6 with an optional zone, bracketed, IPv4 written in IPv6 form) or a
// host name, optionally forced to a family with "ipv4:"/"ipv6:", optionally
// inside a URL, optionally followed by a label. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ip_addr.h"

namespace tarnd::core {

inline constexpr size_t kMaxAddressBytes = 450;

struct ParsedAddress {
  std::string Host;    // lower-cased host name, or the canonical text of the IP
  std::string Family;  // "4", "6" or "" (any)
  std::string Label;   // text after the address, trimmed
  IpAddr IP;           // invalid when Host is a name
  bool Forced = false; // the family came from an "ipv4:"/"ipv6:" prefix
};

// Errors are classed kErrBadAddress with the texts people see:
// "enter a host name or an IP address", "the address is longer than 450
// characters", "%q is not a valid host name or IP address",
// "%s is not an IPv4 address", "%s is not an IPv6 address".
[[nodiscard]] Expected<ParsedAddress> ParseAddress(std::string_view text);

// 1 … 253 bytes of dot-separated labels of 1 … 63 ASCII letters, digits,
// "-" and "_", no label starting or ending with "-".
bool validHostname(std::string_view name);

}  // namespace tarnd::core

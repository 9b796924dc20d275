// Address prefixes as alerts read them: "ip-in-route" addresses, hop masks
// and the prefix length under which "route-changed" compares hops.
// Pure functions of their inputs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/ip_addr.h"

namespace tarnd::core {

// An address with its host bits cleared and the number of leading bits that
// count.
struct ipPrefix {
  IpAddr addr;
  int bits = 0;

  // True when `ip` has the prefix's family and its first `bits` bits.
  bool contains(const IpAddr& ip) const;
  // "192.0.2.0/24".
  std::string text() const;
};

// The prefix that `ip` and `mask` describe: a CIDR text in either field, an
// address with a decimal length or (IPv4) a contiguous dotted netmask, the
// two as one blank-separated text, or a lone address (full length).
// nullopt for anything else.
std::optional<ipPrefix> parseIPMask(std::string_view ip, std::string_view mask);

// The prefix length a "route-changed" mask stands for: a decimal length or
// a dotted IPv4 netmask, with an optional leading "/"; -1 (whole addresses)
// for an empty or unreadable mask.
int maskBits(std::string_view mask);

// Same family and equal in the first min(bits, width) bits; with bits -1 or
// different families, plain equality.
bool sameMasked(const IpAddr& a, const IpAddr& b, int bits);

}  // namespace tarnd::core

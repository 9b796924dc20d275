// HopInfo: what the name cache knows of one address, and the result of a
// lookup of a typed address. Plain values.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace tarnd::core {

// Scope texts of HopInfo::scope.
inline constexpr std::string_view kScopeLoopback = "loopback";
inline constexpr std::string_view kScopeLinkLocal = "link-local";
inline constexpr std::string_view kScopeCGNAT = "cgnat";
inline constexpr std::string_view kScopePrivate = "private";
inline constexpr std::string_view kScopeMulticast = "multicast";
inline constexpr std::string_view kScopePublic = "public";

struct HopInfo {
  std::string ip{};
  std::string name{};     // host name; empty when unknown
  int64_t asn = 0;      // 0 when unknown
  std::string asName{};
  std::string prefix{};   // the announced prefix
  std::string country{};  // two-letter code
  std::vector<int64_t> peers{};  // neighbour AS numbers
  std::string scope{};

  bool operator==(const HopInfo&) const = default;
};

// For test failure messages.
void PrintTo(const HopInfo& info, std::ostream* os);

struct LookupResult {
  std::vector<std::string> addresses{};
  std::string name{};
  std::string family{};
  std::string label{};

  bool operator==(const LookupResult&) const = default;
};

}  // namespace tarnd::core

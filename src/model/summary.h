// Summary, SummaryMember and SummaryRow: named groups of hops of several
// targets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/hop.h"

namespace tarnd::model {

// The id and name of the built-in summary that shows every target.
inline constexpr std::string_view kAllSummaryID = "all";
inline constexpr std::string_view kAllSummaryName = "All Targets";

struct SummaryMember {
  std::string Target;  // target id
  int64_t TTL = 0;     // 0 means the destination

  bool operator==(const SummaryMember&) const = default;
};

struct Summary {
  std::string ID;  // "s" + 12 hex digits, or "all"
  std::string Name;
  // Absent (written as null) differs from an empty list (written as []).
  std::optional<std::vector<SummaryMember>> Members;
  bool All = false;  // the summary shows every target

  bool operator==(const Summary&) const = default;
};

// One row of a summary as listed.
struct SummaryRow {
  std::string Target;
  int64_t TTL = 0;
  std::string Name;
  std::string State;
  model::Hop Hop;

  bool operator==(const SummaryRow&) const = default;
};

// The built-in summary "all".
Summary AllSummary();

}  // namespace tarnd::model

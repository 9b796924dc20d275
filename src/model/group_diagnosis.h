// GroupDiagnosis: one verdict over several targets diagnosed on the same
// window, lined up on the part of the path they share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/wall_time.h"
#include "model/diagnosis.h"

namespace tarnd::model {

// GroupDiagnosis.Verdict values.
inline constexpr std::string_view kGroupShared = "shared";
inline constexpr std::string_view kGroupSeparate = "separate";
inline constexpr std::string_view kGroupClean = "clean";
inline constexpr std::string_view kGroupInsufficient = "insufficient";

// One target of a group: its own verdict, and whether it shows the
// problem of the shared segment (JSON "shared").
struct GroupMember {
  std::string Target;  // target id
  std::string Label;   // how the texts name it
  std::string Verdict;
  std::string Confidence;
  std::string Headline;
  std::optional<Segment> Suspect;
  bool Shared = false;

  bool operator==(const GroupMember&) const = default;
};

struct GroupDiagnosis {
  WallTime From;
  WallTime To;
  std::string Verdict;
  std::string Confidence;
  std::string Headline;
  std::optional<Segment> Suspect;      // the shared segment, "shared" only
  std::vector<std::string> Showing;    // target ids that show the problem
  std::vector<std::string> NotShowing; // target ids that do not
  std::vector<std::string> Evidence;
  std::vector<std::string> Gaps;       // caveats
  std::vector<std::string> NextSteps;
  std::vector<GroupMember> Targets;    // in the order given

  bool operator==(const GroupDiagnosis&) const = default;
};

}  // namespace tarnd::model

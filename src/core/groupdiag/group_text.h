// The phrases of the group diagnosis's sentences. Pure functions; every
// time, percentage and duration goes through the shared text functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/wall_time.h"
#include "core/groupdiag/group_input.h"
#include "core/text/time_text.h"
#include "model/diagnosis.h"

namespace tarnd::core {

// "between 21:10:00 and 21:40:00", for the window [from, to].
std::string windowText(const TimeText& tt, WallTime from, WallTime to);
// "hop 1" or "hops 1–k".
std::string hopsRange(int k);
// "hop 3 (name or address, AS64500 NAME)".
std::string hopText(const groupHop& h);
// The destination's loss over the member's whole window, as a percentage.
std::string lossText(const model::Diagnosis& d);
// What went wrong, in the past tense: "lost packets", "saw latency rise",
// "lost the connection".
std::string problemVerb(const model::Diagnosis& d);
// Where a problem of this verdict lies: "inside your ISP's network", ...
std::string whereText(const model::Diagnosis& d, const groupHop& key);
// Where a problem lies that only one destination shows beyond the k hops
// it shares with the others.
std::string beyondText(const model::Diagnosis& d, int k);
// The owner of the member's suspect segment, or a plain phrase.
std::string ownerOf(const model::Diagnosis& d);
std::string lowerFirst(std::string s);
// "a", "a and b", "a, b and c".
std::string joinNames(const std::vector<std::string>& names);

}  // namespace tarnd::core

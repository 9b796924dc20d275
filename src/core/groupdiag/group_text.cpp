/*
 * Turns a member's diagnosis, a hop or a time window into short phrases that fit inside a longer
 * sentence. The wording follows the verdict first; where that does not settle it, incident kinds
 * or the suspect's owner do. Owner text passes through ownerOf and then lowerFirst, so it can
 * stand in parentheses mid-sentence. The functions share no state and can be called in any order.
 */
#include "core/groupdiag/group_text.h"

#include <cctype>

#include <fmt/format.h>

#include "base/text.h"
#include "core/text/number_text.h"

namespace tarnd::core {

namespace m = model;

std::string windowText(const TimeText& tt, WallTime from, WallTime to) {
  return fmt::format("between {} and {}", tt.At(from), tt.Until(from, to));
}

std::string hopsRange(int k) { return k <= 1 ? "hop 1" : fmt::format("hops 1\u2013{}", k); }

std::string hopText(const groupHop& h) {
  std::string who = h.name.empty() ? h.ip.ToString() : h.name;
  // With an empty asName the format leaves a trailing space, which Trim removes before the closing
  // parenthesis.
  if (h.asn != 0) who += std::string(Trim(fmt::format(", AS{} {}", h.asn, h.asName)));
  return fmt::format("hop {} ({})", h.ttl, who);
}

std::string lossText(const m::Diagnosis& d) { return fmtPct(d.Dest.PL); }

// An outage verdict wins over the incidents. Otherwise latency is named only when no other kind
// occurred; mixed kinds, or no incidents at all, give "lost packets".
std::string problemVerb(const m::Diagnosis& d) {
  if (d.Verdict == m::kVerdictOutageLocal || d.Verdict == m::kVerdictOutageUpstream) return "lost the connection";
  bool loss = false, latency = false;
  for (const m::Incident& i : d.Incidents.value_or(std::vector<m::Incident>{})) {
    if (i.Kind == m::kIncidentLatency) {
      latency = true;
    } else {
      loss = true;
    }
  }
  return latency && !loss ? "saw latency rise" : "lost packets";
}

std::string ownerOf(const m::Diagnosis& d) {
  if (d.Suspect && !d.Suspect->Owner.empty()) return d.Suspect->Owner;
  return "A part of the path beyond the shared hops";
}

std::string whereText(const m::Diagnosis& d, const groupHop& key) {
  const std::string& v = d.Verdict;
  if (v == m::kVerdictLocal) return "in your own network";
  if (v == m::kVerdictOutageLocal) return "in your own network or your ISP's access link";
  if (v == m::kVerdictISP) return "inside your ISP's network";
  if (v == m::kVerdictPeering) return "where your ISP hands traffic to another network";
  if (v == m::kVerdictTransit) return "in a transit network beyond your ISP";
  if (v == m::kVerdictDestination) return "in the network the destinations share";
  return fmt::format("on the shared path from hop {} on ({})", key.ttl, lowerFirst(ownerOf(d)));
}

// k appears only in the fallback wording; the three verdicts tested first name the ISP as the
// boundary instead.
std::string beyondText(const m::Diagnosis& d, int k) {
  const std::string& v = d.Verdict;
  if (v == m::kVerdictDestination || v == m::kVerdictTransit || v == m::kVerdictPeering) {
    return fmt::format("beyond your ISP, on the part of the path only it uses ({})", lowerFirst(ownerOf(d)));
  }
  return fmt::format("beyond hop {}, on the part of the path only it uses ({})", k, lowerFirst(ownerOf(d)));
}

std::string lowerFirst(std::string s) {
  // Keep names that begin with two capitals ("AS64500 ...", "ISP") as they are.
  if (s.size() >= 2 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // For three names, i = 1 adds ", " and i = 2 adds " and "; an empty list gives "".
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace tarnd::core

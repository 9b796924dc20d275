/*
 * Compares the finished diagnoses of several traced destinations over one window and decides
 * whether they show one problem at a common router, separate problems or none. diagnoseGroup sorts
 * the members into index lists, turns each degraded one into a candidate with a start router and
 * bad times, and looks for the largest cluster of matching candidates. One of three builder
 * methods then writes the verdict, texts and evidence. They read the index lists, which must be
 * complete by then, and share one confidence level that starts at high, drops with each gap and is
 * capped by the members' own confidence.
 */
#include "core/groupdiag/group_diagnose.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "core/groupdiag/group_text.h"
#include "core/groupdiag/shared_path.h"

namespace tarnd::core {
namespace {

namespace m = model;

// Rate limiting alone counts as clean. Insufficient and empty verdicts are not degraded either,
// but diagnoseGroup drops those members before it splits the rest into degraded and clean, so they
// do not pass as clean.
bool Degraded(const m::Diagnosis& d) {
  return d.Verdict != m::kVerdictClean && d.Verdict != m::kVerdictRateLimitedOnly &&
         d.Verdict != m::kVerdictInsufficient && !d.Verdict.empty();
}

struct span {
  int64_t a = 0, b = 0;  // Unix ms
};

// When a member was in trouble: its incidents, or its whole window when it
// names none (steady loss has no clean time to set incidents apart).
std::vector<span> BadTimes(const groupMember& mb, const groupInput& in) {
  std::vector<span> out;
  if (mb.diag.Incidents) {
    for (const m::Incident& i : *mb.diag.Incidents) out.push_back({UnixMillis(i.Start), UnixMillis(i.End)});
  }
  // Also taken when the incident list is present but empty, so the result holds at least one span.
  // A zero From or To in the diagnosis is replaced by the bound of the group's window.
  if (out.empty()) {
    WallTime from = IsZero(mb.diag.From) ? in.from : mb.diag.From;
    WallTime to = IsZero(mb.diag.To) ? in.to : mb.diag.To;
    out.push_back({UnixMillis(from), UnixMillis(to)});
  }
  return out;
}

// Bounds are inclusive and widened by the slack. With a slack of 1000, 0 to 5000 overlaps 6000 to
// 9000 because 6000 <= 5000 + 1000; a span starting at 6001 would not.
bool Overlaps(const span& x, const span& y, int64_t slack) { return x.a <= y.b + slack && y.a <= x.b + slack; }

bool Overlap(const std::vector<span>& x, const std::vector<span>& y, int64_t slack) {
  for (const span& a : x) {
    for (const span& b : y) {
      if (Overlaps(a, b, slack)) return true;
    }
  }
  return false;
}

// The router where a member's own diagnosis starts its problem: the far end
// of its suspect segment, or the near end when the far end never answered.
std::optional<groupHop> KeyHop(const groupMember& mb) {
  if (!mb.diag.Suspect) return std::nullopt;
  const m::Segment& s = *mb.diag.Suspect;
  // The far end is tried first. An end without a positive TTL or a parsable address is skipped,
  // and with both skipped the member has no start router.
  for (auto [ttl, text] : {std::pair{s.ToTTL, s.ToIP}, std::pair{s.FromTTL, s.FromIP}}) {
    std::optional<IpAddr> ip = IpAddr::Parse(text);
    if (ttl <= 0 || !ip || !ip->valid()) continue;
    groupHop key{.ttl = static_cast<int>(ttl), .ip = *ip};
    if (std::optional<groupHop> h = findSharedHop(mb, key, false)) {
      // The TTL of the diagnosis wins over the one found in the path, since SameProblem and the
      // headlines compare and print where the diagnosis puts the start.
      h->ttl = key.ttl;
      return h;
    }
    return key;
  }
  return std::nullopt;
}

// One degraded member. Two index spaces are in use: idx points into the group's members, while a
// cluster holds positions in the candidate list, so cands[c].idx is needed to get from one to the
// other.
struct candidate {
  size_t idx = 0;  // into the members
  groupHop key;
  std::vector<span> bad;
};

// Two members show one problem when each crosses the router where the
// other's starts, the two start at most one hop apart, and their bad times
// overlap.
bool SameProblem(const groupInput& in, const candidate& a, const candidate& b) {
  // Starts at TTL 5 and 6 can be one problem, 5 and 7 cannot. The crossing test then runs both
  // ways, because one path may contain the other's router without the reverse being true.
  if (std::abs(a.key.ttl - b.key.ttl) > 1) return false;
  if (!findSharedHop(in.members[b.idx], a.key, true)) return false;
  if (!findSharedHop(in.members[a.idx], b.key, true)) return false;
  return Overlap(a.bad, b.bad, in.slackMs);
}

// Maps confidence to a number so that levels can be lowered and compared; text that is neither
// high nor medium counts as low.
int Level(std::string_view conf) {
  if (conf == m::kConfidenceHigh) return 2;
  if (conf == m::kConfidenceMedium) return 1;
  return 0;
}

std::string_view Word(int level) {
  return level >= 2 ? m::kConfidenceHigh : level == 1 ? m::kConfidenceMedium : m::kConfidenceLow;
}

// Working state of one group diagnosis. The three lists hold indexes into in.members in rising
// order, and sufficient is the union of degraded and clean. The input is held by reference and
// must outlive the builder.
struct builder {
  const groupInput& in;
  m::GroupDiagnosis g;
  TimeText tt;
  std::vector<size_t> sufficient, degraded, clean;
  int level = 2;

  // Each gap costs one level, however many destinations its text names: one gap turns high into
  // medium, two turn it into low.
  void gap(std::string text) {
    g.Gaps.push_back(std::move(text));
    --level;
  }
  const groupMember& at(size_t i) const { return in.members[i]; }

  // The deepest TTL up to which `i` shares its path with any of `others`.
  int depthWith(size_t i, const std::vector<size_t>& others) const {
    // Skipping i itself lets callers pass a list that contains it; otherwise a member would match
    // its own full path. The result is 0 when there is nobody else to compare with.
    int k = 0;
    for (size_t j : others) {
      if (j != i) k = std::max(k, sharedDepth(at(i), at(j)));
    }
    return k;
  }

  void shared(const std::vector<candidate>& cands, const std::vector<size_t>& cluster);
  void separate(const std::vector<candidate>& cands);
  void allClean();
};

void builder::allClean() {
  g.Verdict = m::kGroupClean;
  // Each member contributes its deepest sharing with any other, and the smallest of these is
  // reported: 5, 5 and 3 give 3. One member that shares nothing brings it to 0 and drops the
  // clause from the headline.
  int k = sufficient.empty() ? 0 : depthWith(sufficient.front(), sufficient);
  for (size_t i : sufficient) k = std::min(k, depthWith(i, sufficient));
  g.Headline = fmt::format("None of the {} destinations showed a path problem {}{}",
                           sufficient.size(), windowText(tt, in.from, in.to),
                           k > 0 ? fmt::format("; they share {} of the path.", hopsRange(k)) : ".");
  for (size_t i : sufficient) {
    g.NotShowing.push_back(at(i).id);
    g.Evidence.push_back(fmt::format("{} stayed clean ({} loss over the whole window).", at(i).label,
                                     lossText(at(i).diag)));
  }
  g.NextSteps = {"Nothing to fix on the shared path in this window.",
                 "Leave the traces running: intermittent problems need the trace to catch them."};
  // A clean group is as sure as its least sure member.
  for (size_t i : sufficient) level = std::min(level, Level(at(i).diag.Confidence));
}

void builder::shared(const std::vector<candidate>& cands, const std::vector<size_t>& cluster) {
  g.Verdict = m::kGroupShared;
  // Name the earliest router that every member of the group crosses: when
  // the data cannot separate two neighbours, the nearer one is the safer
  // claim.
  const candidate* rep = &cands[cluster.front()];
  // The cluster was built by matching each member against one seed only, so two other members may
  // start at routers the other does not cross. Each start router is therefore tested against the
  // whole cluster before it may replace the current choice.
  for (size_t c : cluster) {
    const candidate& x = cands[c];
    bool all = std::all_of(cluster.begin(), cluster.end(), [&](size_t o) {
      return findSharedHop(at(cands[o].idx), x.key, true).has_value();
    });
    if (all && x.key.ttl < rep->key.ttl) rep = &x;
  }
  const groupMember& r = at(rep->idx);
  g.Suspect = r.diag.Suspect;

  std::vector<size_t> showing;
  // Starts inverted so that the first span sets both bounds; if it stays inverted, no spans
  // overlapped.
  span when{INT64_MAX, INT64_MIN};
  bool whole = true;
  for (size_t c : cluster) {
    showing.push_back(cands[c].idx);
    for (const span& s : cands[c].bad) {
      for (size_t o : cluster) {
        // Only spans that meet another member's trouble widen the range. If one member has
        // incidents at 10:00-10:05 and 14:00-14:02 and another at 10:03-10:08, the text says 10:00
        // to 10:08 and the afternoon incident is left out.
        if (o != c && Overlap({s}, cands[o].bad, in.slackMs)) {
          when.a = std::min(when.a, s.a);
          when.b = std::max(when.b, s.b);
        }
      }
    }
    // A member with real incidents has trouble that can be dated; without any in the cluster, the
    // spans are just whole windows and no times are quoted.
    if (at(cands[c].idx).diag.Incidents && !at(cands[c].idx).diag.Incidents->empty()) whole = false;
  }
  // The inverted range must be caught here, before its extreme start values reach the time
  // formatting.
  std::string whenText = whole || when.a > when.b
                             ? "throughout the window"
                             : fmt::format("between {} and {}", tt.At(FromUnixMillis(when.a)),
                                           tt.Until(FromUnixMillis(when.a), FromUnixMillis(when.b)));
  // Counted against the members that had a verdict, not against the whole group.
  std::string count = showing.size() == sufficient.size()
                          ? fmt::format("All {} destinations", showing.size())
                          : fmt::format("{} of {} destinations", showing.size(), sufficient.size());
  g.Headline = fmt::format("{} {} from {} {}: the problem is {}, not at the destinations.", count,
                           problemVerb(at(showing.front()).diag), hopText(rep->key), whenText,
                           whereText(r.diag, rep->key));

  for (size_t c : cluster) {
    const groupMember& mb = at(cands[c].idx);
    g.Showing.push_back(mb.id);
    g.Evidence.push_back(fmt::format("{}: {} loss over the whole window; its own diagnosis starts the problem at {}.",
                                     mb.label, lossText(mb.diag), hopText(cands[c].key)));
  }
  std::vector<std::string> cleanCrossers;
  for (size_t i : sufficient) {
    if (std::find(showing.begin(), showing.end(), i) != showing.end()) continue;
    // Here the list means not showing the shared problem, so a member with a different problem of
    // its own lands in it too.
    g.NotShowing.push_back(at(i).id);
    bool crosses = findSharedHop(at(i), rep->key, true).has_value();
    bool isClean = !Degraded(at(i).diag);
    if (crosses && isClean) {
      cleanCrossers.push_back(at(i).label);
      g.Evidence.push_back(fmt::format("{} crossed {} too and stayed clean ({} loss over the whole window).",
                                       at(i).label, hopText(rep->key), lossText(at(i).diag)));
    } else if (isClean) {
      g.Evidence.push_back(fmt::format("{} does not cross {} and stayed clean ({} loss over the whole window).",
                                       at(i).label, hopText(rep->key), lossText(at(i).diag)));
    } else {
      g.Evidence.push_back(fmt::format("{} had a problem of its own: {}", at(i).label, at(i).diag.Headline));
    }
  }
  // Clean traffic through the named router speaks against that router being at fault, so it is
  // stated as a gap and lowers the confidence.
  if (!cleanCrossers.empty()) {
    gap(fmt::format("{} crossed {} at the same time and stayed clean. Loss that starts at a shared router for "
                    "some destinations but not for others that cross it points to a router that limits its "
                    "answers, or to a problem on the return path of the affected destinations, rather than "
                    "to that router forwarding badly.",
                    joinNames(cleanCrossers), hopText(rep->key)));
  }

  // Added before the representative member's own steps, so that the advice drawn from the group
  // comes first.
  if (r.diag.Verdict == m::kVerdictISP) {
    g.NextSteps.push_back(fmt::format(
        "Contact your ISP with the report: {} destinations {} from the same router of their network ({}) at "
        "the same time, so the destinations are not the cause.",
        showing.size(), problemVerb(r.diag), hopText(rep->key)));
  }
  for (const std::string& s : r.diag.NextSteps.value_or(std::vector<std::string>{})) g.NextSteps.push_back(s);

  // The most certain affected member sets the cap, where allClean uses the least certain. It is a
  // cap and not a further deduction: high lowered to medium by one gap stays medium when the best
  // member is medium.
  int best = 0;
  for (size_t i : showing) best = std::max(best, Level(at(i).diag.Confidence));
  level = std::min(level, best);
}

void builder::separate(const std::vector<candidate>& cands) {
  g.Verdict = m::kGroupSeparate;
  for (size_t i : degraded) g.Showing.push_back(at(i).id);
  for (size_t i : clean) g.NotShowing.push_back(at(i).id);

  std::vector<std::string> insideShared;
  for (const candidate& c : cands) {
    const groupMember& mb = at(c.idx);
    int k = depthWith(c.idx, clean);
    // The start router lies on the stretch shared with a clean member when its TTL is within the
    // shared depth: with 6 shared hops, a start at TTL 4 is inside and one at TTL 7 is beyond.
    if (!clean.empty() && c.key.ttl <= k) insideShared.push_back(mb.label);
    g.Evidence.push_back(fmt::format("{}: {}", mb.label, mb.diag.Headline));
  }
  for (size_t i : clean) {
    g.Evidence.push_back(fmt::format("{} stayed clean ({} loss over the whole window).", at(i).label,
                                     lossText(at(i).diag)));
  }

  if (cands.size() == 1) {
    const candidate& c = cands.front();
    const groupMember& mb = at(c.idx);
    // The depth picks the headline. At 0 nothing is shared and the problem is placed on the
    // member's own path. With 5 shared hops, a start at TTL 7 places it beyond them, while a start
    // at TTL 4 means that clean traffic passed the same router.
    int k = depthWith(c.idx, clean);
    std::string others = clean.size() == 1 ? "the other destination" : fmt::format("the {} other destinations", clean.size());
    if (clean.empty()) {
      g.Headline = fmt::format("Only {} {}; the other destinations had too few rounds to compare with.",
                               mb.label, problemVerb(mb.diag));
    } else if (k == 0) {
      g.Headline = fmt::format("Only {} {}; it shares no router with {}, which stayed clean, so the problem is on "
                               "its own path: {}.",
                               mb.label, problemVerb(mb.diag), others, lowerFirst(ownerOf(mb.diag)));
    } else if (c.key.ttl > k) {
      g.Headline = fmt::format("Only {} {}; {} {} {} with it and stayed clean, so the problem is {}.", mb.label,
                               problemVerb(mb.diag), others, clean.size() == 1 ? "shares" : "share",
                               hopsRange(k), beyondText(mb.diag, k));
    } else {
      g.Headline = fmt::format("Only {} {} from {}; {} {} that router and stayed clean, so the router itself "
                               "forwards traffic well.",
                               mb.label, problemVerb(mb.diag), hopText(c.key), others,
                               clean.size() == 1 ? "crosses" : "cross");
    }
  } else {
    std::vector<std::string> names;
    for (const candidate& c : cands) names.push_back(fmt::format("{} (from {})", at(c.idx).label, hopText(c.key)));
    g.Headline = fmt::format("{} of {} destinations had problems of their own that do not start at the same "
                             "router at the same time: {}.",
                             cands.size(), sufficient.size(), joinNames(names));
  }
  if (!insideShared.empty()) {
    // One gap covers all these members, so the confidence drops by one level and not by one per
    // name.
    gap(fmt::format("{} lost packets from a router that other destinations crossed cleanly at the same time. "
                    "That points to a router that limits its answers, or to a problem on the return path of "
                    "the affected destination, rather than to that router forwarding badly.",
                    joinNames(insideShared)));
  }
  for (const candidate& c : cands) {
    const groupMember& mb = at(c.idx);
    if (mb.diag.NextSteps && !mb.diag.NextSteps->empty()) {
      // Only the first step of each member is taken, with its label in front, since the steps of
      // different problems stand in one list.
      g.NextSteps.push_back(fmt::format("For {}: {}", mb.label, mb.diag.NextSteps->front()));
    }
  }
  int best = 0;
  for (const candidate& c : cands) best = std::max(best, Level(at(c.idx).diag.Confidence));
  level = std::min(level, best);
}

}  // namespace

// Runs in a fixed order: classify the members, stop if fewer than two can be compared, build the
// candidates, cluster them, write the verdict, and last derive the flags and the confidence that
// depend on it.
model::GroupDiagnosis diagnoseGroup(const groupInput& in) {
  builder b{.in = in, .g = {}, .tt = NewTimeText(in.from, in.to, in.zone)};
  b.g.From = in.from;
  b.g.To = in.to;
  for (size_t i = 0; i < in.members.size(); ++i) {
    const groupMember& mb = in.members[i];
    // Recorded before the filter below, so members without a usable verdict still appear among the
    // targets.
    b.g.Targets.push_back(m::GroupMember{.Target = mb.id,
                                         .Label = mb.label,
                                         .Verdict = mb.diag.Verdict,
                                         .Confidence = mb.diag.Confidence,
                                         .Headline = mb.diag.Headline,
                                         .Suspect = mb.diag.Suspect});
    if (mb.diag.Verdict == m::kVerdictInsufficient || mb.diag.Verdict.empty()) continue;
    b.sufficient.push_back(i);
    (Degraded(mb.diag) ? b.degraded : b.clean).push_back(i);
  }
  std::vector<std::string> few;
  for (size_t i = 0; i < in.members.size(); ++i) {
    if (std::find(b.sufficient.begin(), b.sufficient.end(), i) == b.sufficient.end()) {
      few.push_back(in.members[i].label);
    }
  }
  // Returns before any candidate is built, and sets the low confidence directly instead of through
  // the level.
  if (b.sufficient.size() < 2) {
    b.g.Verdict = m::kGroupInsufficient;
    b.g.Headline = fmt::format(
        "Too few destinations had enough rounds to compare ({} of {}): trace them for longer.",
        b.sufficient.size(), in.members.size());
    b.g.NextSteps = {"Leave the traces running for a few minutes and diagnose them again."};
    b.g.Confidence = m::kConfidenceLow;
    return b.g;
  }
  if (!few.empty()) {
    b.gap(fmt::format("{} had too few rounds for a verdict of {} own and {} left out.", joinNames(few),
                      few.size() == 1 ? "its" : "their", few.size() == 1 ? "is" : "are"));
  }

  std::vector<candidate> cands;
  // Walks the members in rising order, so candidate positions follow member order; the sort of the
  // cluster below relies on this.
  for (size_t i : b.degraded) {
    std::optional<groupHop> key = KeyHop(in.members[i]);
    // A problem without a router to pin it to (no suspect, or one that
    // never answered) still counts as a problem of its own.
    cands.push_back({.idx = i, .key = key.value_or(groupHop{}), .bad = BadTimes(in.members[i], in)});
  }

  if (cands.empty()) {
    b.allClean();
  } else {
    std::vector<size_t> best;
    // Each candidate with a router is tried as the seed and gathers those that match it directly.
    // With starts at TTL 4, 5 and 6 on a common path and overlapping times, seed 5 gathers all
    // three, but seed 4 misses 6 because they are two hops apart.
    for (size_t s = 0; s < cands.size(); ++s) {
      if (!cands[s].key.ip.valid()) continue;
      std::vector<size_t> cl{s};
      for (size_t o = 0; o < cands.size(); ++o) {
        if (o != s && cands[o].key.ip.valid() && SameProblem(in, cands[s], cands[o])) cl.push_back(o);
      }
      // The larger cluster wins, and on a tie the one whose seed is nearer. This reads the seed as
      // best.front(), which holds only while the clusters are unsorted, so the sort has to wait
      // until after the loop.
      if (cl.size() > best.size() ||
          (cl.size() == best.size() && !best.empty() && cands[s].key.ttl < cands[best.front()].key.ttl)) {
        best = std::move(cl);
      }
    }
    // A cluster of one is just its seed: a shared problem needs two members, and anything less is
    // reported as separate.
    if (best.size() >= 2) {
      // Back to member order, so the evidence and the list of affected destinations follow the
      // order of the input.
      std::sort(best.begin(), best.end());
      b.shared(cands, best);
    } else {
      b.separate(cands);
    }
  }
  for (m::GroupMember& t : b.g.Targets) {
    // The verdict has to be checked as well, because separate fills Showing too, with members
    // whose problems are unrelated.
    t.Shared = b.g.Verdict == m::kGroupShared &&
               std::find(b.g.Showing.begin(), b.g.Showing.end(), t.Target) != b.g.Showing.end();
  }
  // Word is given a level of at least 0, after all gaps and caps have been applied.
  b.g.Confidence = std::string(Word(std::max(0, b.level)));
  return b.g;
}

}  // namespace tarnd::core

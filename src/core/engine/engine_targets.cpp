// Targets: adding, changing, pausing, resetting, removing, listing,
// importing and exporting.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>

#include "base/ids.h"
#include "core/engine/engine.h"
#include "core/names/name_cache.h"
#include "core/engine/errors.h"
#include "core/targets/state_word.h"

namespace tarnd::core {
namespace {

// Multiples of this fraction, taken modulo 1, spread evenly over the interval however many there
// are: 0, 0.618, 0.236, 0.854 and so on.
constexpr double kGoldenFraction = 0.6180339887498949;

// The result points into the caller's text, so it must not outlive it. The casts are needed
// because isspace is undefined for a negative char, which a byte of UTF-8 text can be.
std::string_view TrimView(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The address as stored: a forced family survives a reload as a prefix.
std::string StoredAddress(const ParsedAddress& a) {
  // A literal address shows its family by itself and needs no prefix. A name does:
  // "ipv6:dual.example" is parsed again by newTargetRT, and the prefix brings the family back.
  if (a.Forced && !a.IP.valid()) return "ipv" + a.Family + ":" + a.Host;
  return a.Host;
}

}  // namespace

// Builds the runtime record without entering it in targets_ or st_.Targets; that is left to the
// caller, so a failure here leaves both lists as they were. The caller must hold mu_, although the
// name does not say so.
Expected<std::unique_ptr<targetRT>> Engine::newTargetRT(model::Target t) {
  model::ApplyTargetDefaults(t);
  Expected<ParsedAddress> parsed = ParseAddress(t.Address);
  if (!parsed) return Fail(parsed.error());
  auto rt = std::make_unique<targetRT>();
  if (parsed->Family.empty()) parsed->Family = t.Family;
  if (t.Family.empty() && parsed->IP.valid()) t.Family = parsed->Family;
  rt->parsed = *parsed;
  rt->t = std::move(t);
  // Reads rt->t.ConfigID, so it has to follow the move of the target into the record.
  pickConfigLocked(*rt);
  if (rt->parsed.IP.valid()) {
    rt->dst = rt->parsed.IP;
    rt->addrs = {rt->dst};
    rt->t.ResolvedIP = rt->dst.ToString();
  } else if (std::optional<IpAddr> ip = IpAddr::Parse(rt->t.ResolvedIP)) {
    // A name starts with the address it last resolved to, if one was saved. Otherwise dst stays
    // invalid until a lookup has answered.
    rt->dst = *ip;
    rt->addrs = {*ip};
  }
  // The folder "targets/<id>" when the engine has a data folder and the
  // target keeps its history, else memory only; a store on disk restores
  // routes, changes, comments, ring, rollups and destination tracking.
  if (Expected<void> r = openStoreLocked(*rt, clock_->Now()); !r) return Fail(r.error());
  return rt;
}

// The configuration is copied into the record, so a later change in st_.Configs has no effect on
// the target until this runs again. An unknown ID falls back to the stored default, and without
// that to the built-in one.
void Engine::pickConfigLocked(targetRT& rt) {
  const model::Config* def = nullptr;
  for (const model::Config& c : st_.Configs) {
    if (c.ID == rt.t.ConfigID) {
      rt.cfg = c;
      return;
    }
    // Only remembered, as the target's own configuration may still come later in the list.
    if (c.ID == model::kDefaultConfigID) def = &c;
  }
  rt.cfg = def ? *def : model::DefaultConfig();
}

// Gives the target its offset within the interval so that targets with equal intervals do not all
// start together. With st_.Phase at 1 and 2500 ms the offset is 0.618 * 2500, about 1545 ms; the
// factor 1e6 turns milliseconds into nanoseconds. The counter is part of the saved state and moves
// on each call, so callers must mark the state dirty.
void Engine::assignPhase(targetRT& rt) {
  double frac = std::fmod(static_cast<double>(st_.Phase) * kGoldenFraction, 1.0);
  st_.Phase++;
  rt.phase = std::chrono::nanoseconds(
      static_cast<int64_t>(frac * static_cast<double>(rt.t.IntervalMs) * 1e6));
  rt.nextRound = WallTime{};
  sched_.track(rt);
}

// st_.Targets holds a second copy of every rt.t, and this brings it up to date. Code that changes
// rt.t has to call it, or the saved list keeps the old values. An unknown ID changes nothing.
void Engine::replaceTargetLocked(const model::Target& t) {
  for (model::Target& stored : st_.Targets) {
    if (stored.ID == t.ID) {
      stored = t;
      return;
    }
  }
}

// The pointer belongs to targets_ and is good only while mu_ is held and the target is not erased.
Expected<targetRT*> Engine::targetLocked(const std::string& id) {
  auto it = targets_.find(id);
  if (it == targets_.end()) return Fail(Errorf(kErrNotFound, "no target {}", id));
  return it->second.get();
}

void Engine::dropProbesLocked(targetRT& rt) { sched_.dropTarget(rt); }

Expected<model::Target> Engine::AddTarget(const AddParams& p) {
  // Locals are destroyed in reverse order, so this must be declared before the lock guard;
  // swapped, the save would run with mu_ still held.
  saveOnReturn save{*this};  // after the lock is released
  std::lock_guard lock(mu_);
  Expected<model::Target> t = addTargetLocked(p, clock_->Now());
  if (t) poke();
  return t;
}

// The part shared by AddTarget and ImportTargets. It leaves poke to them, so that an import can do
// it once for many targets. Everything that can fail comes before the target is entered in the
// lists.
Expected<model::Target> Engine::addTargetLocked(const AddParams& p, WallTime now) {
  Expected<ParsedAddress> parsed = ParseAddress(p.Address);
  if (!parsed) return Fail(parsed.error());
  model::Target t;
  t.Label = std::string(TrimView(p.Label));
  if (t.Label.empty()) t.Label = parsed->Label;
  t.Address = StoredAddress(*parsed);
  t.Family = parsed->Family;
  t.ID = NewID('t');
  t.Created = now;
  t.DirectHops = model::CleanTTLs(p.DirectHops);
  t.IntervalMs = p.IntervalMs;
  t.ConfigID = p.ConfigID;
  t.FinalHopOnly = p.FinalHopOnly;
  t.FollowIP = p.FollowIP;
  t.Keep = p.Keep;
  t.Paused = p.Paused;
  t.Notes = p.Notes;
  // An empty ID is allowed and gets the default below; an unknown one is an error.
  if (!t.ConfigID.empty()) {
    bool found = std::any_of(st_.Configs.begin(), st_.Configs.end(),
                             [&](const model::Config& c) { return c.ID == t.ConfigID; });
    if (!found) return Fail(Errorf(kErrNotFound, "no configuration {}", t.ConfigID));
  }
  // Unlike an unknown configuration, unknown alerts are left out without an error.
  for (const std::string& a : p.Alerts) {
    bool exists = std::any_of(st_.Alerts.begin(), st_.Alerts.end(),
                              [&](const model::Alert& al) { return al.ID == a; });
    if (exists) t.Alerts.push_back(a);
  }
  model::ApplyTargetDefaults(t);
  Expected<std::unique_ptr<targetRT>> rt = newTargetRT(t);
  if (!rt) return Fail(rt.error());
  // The map takes over the pointer, not the object, so this reference stays good after the move.
  targetRT& ref = **rt;
  targets_[t.ID] = std::move(*rt);
  // Stores the record's version rather than t, since newTargetRT may have filled in the family and
  // the resolved address.
  st_.Targets.push_back(ref.t);
  targetsChangedLocked();
  assignPhase(ref);
  markDirty();
  return ref.t;
}

Expected<model::Target> Engine::GetTarget(const std::string& id) {
  std::lock_guard lock(mu_);
  Expected<targetRT*> rt = targetLocked(id);
  if (!rt) return Fail(rt.error());
  return (*rt)->t;
}

// Replaces the settings as a whole, in an order that matters: first the checks, then the store,
// which may fail, and only then the changes to the record.
Expected<model::Target> Engine::UpdateTarget(const model::Target& in) {
  saveOnReturn save{*this};  // after the lock is released
  std::lock_guard lock(mu_);
  Expected<targetRT*> found = targetLocked(in.ID);
  if (!found) return Fail(found.error());
  targetRT& rt = **found;
  model::Target t = in;
  // An empty ConfigID, like an empty Keep below, means "leave as it is". Created is not up to the
  // caller at all.
  if (t.ConfigID.empty()) t.ConfigID = rt.t.ConfigID;
  bool config_ok = std::any_of(st_.Configs.begin(), st_.Configs.end(),
                               [&](const model::Config& c) { return c.ID == t.ConfigID; });
  if (!config_ok) return Fail(Errorf(kErrNotFound, "no configuration {}", t.ConfigID));
  t.Created = rt.t.Created;
  t.DirectHops = model::CleanTTLs(t.DirectHops);
  if (t.Keep.empty()) t.Keep = rt.t.Keep;
  model::ApplyTargetDefaults(t);

  // The family counts as well, because the same name can lead to another address under another
  // family.
  bool address_changed = t.Address != rt.t.Address || t.Family != rt.t.Family;
  ParsedAddress parsed = rt.parsed;
  if (address_changed) {
    Expected<ParsedAddress> p = ParseAddress(t.Address);
    if (!p) return Fail(p.error());
    parsed = *p;
    // For a name, a family given by the caller replaces the parsed one; for a literal address the
    // parsed one is written back to the target.
    if (!t.Family.empty() && !p->IP.valid()) parsed.Family = t.Family;
    t.Address = StoredAddress(parsed);
    if (parsed.IP.valid()) t.Family = parsed.Family;
  }
  if (t.Keep != rt.t.Keep) {
    // reopenStoreLocked gets the target through the record, so the new Keep is put there for the
    // call, with all other fields still old. Swapping back before the result is tested means a
    // failed reopen returns with the old settings in place.
    model::Target moved = rt.t;
    moved.Keep = t.Keep;
    std::swap(rt.t, moved);
    Expected<void> r = reopenStoreLocked(rt, clock_->Now());
    std::swap(rt.t, moved);
    if (!r) return Fail(r.error());
  }
  if (address_changed) {
    rt.parsed = parsed;
    rt.dst = parsed.IP;
    rt.addrs.clear();
    t.ResolvedIP.clear();
    t.ResolveError.clear();
    if (parsed.IP.valid()) {
      rt.addrs = {parsed.IP};
      t.ResolvedIP = parsed.IP.ToString();
    }
    // Clearing both times drops the waits that belonged to the old address, so a new name is
    // looked up at the next tick.
    rt.resolveAt = WallTime{};
    rt.followAt = WallTime{};
    rt.destTTL = 0;
    rt.lastRoute = 0;
    dropProbesLocked(rt);
  } else {
    // The caller's copy may be older than the last lookup, so the engine's own results are kept.
    t.ResolvedIP = rt.t.ResolvedIP;
    t.ResolveError = rt.t.ResolveError;
  }
  // Must be worked out before rt.t is overwritten. The phase is a share of the interval, so a new
  // interval needs a new one.
  bool rephase = t.IntervalMs != rt.t.IntervalMs || (rt.t.Paused && !t.Paused);
  rt.t = t;
  pickConfigLocked(rt);
  if (rephase) assignPhase(rt);
  replaceTargetLocked(rt.t);
  markDirty();
  poke();
  return rt.t;
}

// Unknown and repeated IDs are skipped and not counted: {a, b, a} gives 2 for two existing
// targets.
int Engine::RemoveTargets(const std::vector<std::string>& ids, bool purge) {
  saveOnReturn save{*this};  // after the lock is released
  std::lock_guard lock(mu_);
  std::unordered_set<std::string> removed;
  for (const std::string& id : ids) {
    auto it = targets_.find(id);
    if (it == targets_.end()) continue;
    dropProbesLocked(*it->second);
    // The store is closed before its folder is deleted and before erase destroys the record.
    closeStoreLocked(*it->second, clock_->Now());
    if (purge && !opt_.Dir.empty()) {
      std::error_code ec;
      // An ID gets into this path only after it was found in targets_, so a string that names no
      // target never reaches remove_all. A failure is logged and the target is removed all the
      // same.
      std::filesystem::remove_all(opt_.Dir + "/targets/" + id, ec);
      if (ec) opt_.Log(LogLevel::kWarn, "remove data: " + ec.message());
    }
    forgetAlertInstancesLocked(*it->second, "the target was removed");
    targets_.erase(it);
    targetsChangedLocked();
    removed.insert(id);
    st_.Aliases.erase(id);
  }
  // Returns before markDirty, so a call that removed nothing causes no save.
  if (removed.empty()) return 0;
  std::erase_if(st_.Targets, [&](const model::Target& t) { return removed.count(t.ID) > 0; });
  for (model::Summary& s : st_.Summaries) {
    if (!s.Members) continue;
    std::erase_if(*s.Members,
                  [&](const model::SummaryMember& m) { return removed.count(m.Target) > 0; });
  }
  markDirty();
  return static_cast<int>(removed.size());
}

int Engine::PauseTargets(const std::vector<std::string>& ids, bool paused) {
  saveOnReturn save{*this};  // after the lock is released
  std::lock_guard lock(mu_);
  int changed = 0;
  for (const std::string& id : ids) {
    auto it = targets_.find(id);
    // A target already in the wanted state is passed over, which also makes a repeated ID count
    // once.
    if (it == targets_.end() || it->second->t.Paused == paused) continue;
    targetRT& rt = *it->second;
    rt.t.Paused = paused;
    if (paused) {
      dropProbesLocked(rt);
    } else {
      assignPhase(rt);
    }
    replaceTargetLocked(rt.t);
    ++changed;
  }
  if (changed > 0) {
    markDirty();
    poke();
  }
  return changed;
}

// Throws away what was measured but keeps the ID, address and settings, including whether the
// target is paused.
Expected<void> Engine::ResetTarget(const std::string& id) {
  saveOnReturn save{*this};  // after the lock is released
  std::lock_guard lock(mu_);
  Expected<targetRT*> found = targetLocked(id);
  if (!found) return Fail(found.error());
  targetRT& rt = **found;
  dropProbesLocked(rt);
  // The store is purged before the data in memory is cleared, so if it fails that data is still
  // there.
  if (Expected<void> r = rt.store->purge(); !r) return Fail(r.error());
  rt.recent.clear();
  rt.agg = aggregator{};
  // SummaryGet holds its own shared pointer to the old route table, so rows being computed outside
  // the lock can still look up their routes.
  rt.sched.track = trackState{};
  rt.changes.clear();
  rt.comments.clear();
  rt.commentsDirty = true;
  rt.nextFinal = rt.seq;
  rt.destTTL = 0;
  rt.lostStreak = 0;
  rt.lastRoute = 0;
  rt.samples = 0;
  rt.firstData = WallTime{};
  rt.lastSample = WallTime{};
  rt.lastEmit = WallTime{};
  rt.emitPending = false;
  rt.err.clear();
  rt.clockBehind = 0;
  rt.t.Created = clock_->Now();
  forgetAlertInstancesLocked(rt, "the target was reset");
  replaceTargetLocked(rt.t);
  assignPhase(rt);
  markDirty();
  poke();
  return {};
}

model::TargetState Engine::targetStateLocked(const targetRT& rt, WallTime now) {
  model::TargetState s;
  // Fills the part inherited from Target in one assignment; the lines below set the fields that
  // TargetState adds.
  static_cast<model::Target&>(s) = rt.t;
  // The destination's host name comes from the name cache.
  s.Dest = destStatsLocked(rt, now);
  if (rt.dst.valid()) {
    names_->request(rt.dst);
    HopInfo info = names_->get(rt.dst);
    s.Dest.Name = info.name;
    s.Dest.ASN = info.asn;
    s.Dest.ASName = info.asName;
  }
  s.State = stateOf(rt, s.Dest);
  // One error is shown at a time: the target's own first, then the lookup's, then that of the
  // store.
  s.Error = !rt.err.empty() ? rt.err : rt.t.ResolveError;
  if (s.Error.empty()) {
    if (std::string fail = rt.store->failure(); !fail.empty())
      s.Error = "cannot write to the data folder: " + fail;
  }
  s.Samples = rt.samples;
  s.Last = rt.lastSample;
  s.Hops = rt.destTTL;
  s.Config = rt.cfg.Name;
  return s;
}

std::vector<model::TargetState> Engine::Targets() {
  std::lock_guard lock(mu_);
  WallTime now = clock_->Now();
  std::vector<model::TargetState> out;
  const std::vector<targetRT*>& order = sortedTargets();
  out.reserve(order.size());
  for (targetRT* rt : order) out.push_back(targetStateLocked(*rt, now));
  return out;
}

// A bad line is reported and the rest still goes in. The lock is held for the whole text, so no
// other locked call sees a half-done import.
ImportResult Engine::ImportTargets(std::string_view text, const AddParams& defaults) {
  ImportResult res;
  saveOnReturn save{*this};  // after the lock is released
  std::lock_guard lock(mu_);
  WallTime now = clock_->Now();
  int64_t line_no = 0;
  size_t pos = 0;
  // Setting pos to size + 1 marks the end, so a last line without a newline is still read. For
  // "a\n" the second pass starts at pos 2, finds an empty rest and stops.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos
                                                                           : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (nl == std::string_view::npos && line.empty()) break;  // no line after a final newline
    // Blank lines and comments count too, so the number in an error matches the line in the user's
    // text.
    ++line_no;
    // Also removes the carriage return of a Windows line ending.
    line = TrimView(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    AddParams p = defaults;
    p.Address = std::string(line);
    // The label comes from the line itself; one set in the defaults would otherwise be given to
    // every target.
    p.Label.clear();
    Expected<model::Target> t = addTargetLocked(p, now);
    if (t) {
      res.Added.push_back(std::move(*t));
    } else {
      res.Errors.push_back(ImportError{line_no, std::string(line), t.error().message()});
    }
  }
  if (!res.Added.empty()) poke();
  return res;
}

// Writes address and label in the form ImportTargets reads. A forced family survives through the
// prefix in the address; interval, configuration and the other settings are not part of the text.
std::string Engine::ExportTargets() {
  std::lock_guard lock(mu_);
  std::string out;
  for (targetRT* rt : sortedTargets()) {
    out += rt->t.Address;
    if (!rt->t.Label.empty()) {
      out += ' ';
      out += rt->t.Label;
    }
    out += '\n';
  }
  return out;
}

}  // namespace tarnd::core

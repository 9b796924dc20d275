// Hop names, AS data and aliases: the engine's side of the name cache.
// Lookups that wait for DNS run in the caller's thread without the lock.
#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"
#include "core/engine/engine.h"
#include "core/engine/errors.h"
#include "core/history/route.h"
#include "core/names/name_cache.h"
#include "core/resolve/resolve_target.h"
#include "model/config.h"

namespace tarnd::core {
namespace {

// Turns typed text into addresses or names, and keeps the user's aliases in st_.Aliases by target
// and address. Lookup and ResolveHop take no engine lock here, since they may wait for DNS;
// SetAlias holds mu_ while it checks the target and changes the map.
constexpr size_t kMaxAliasChars = 100;
constexpr auto kLookupLimit = std::chrono::seconds(10);
constexpr auto kReverseLimit = std::chrono::seconds(5);

Expected<IpAddr> HopAddress(std::string_view ip) {
  std::optional<IpAddr> addr = IpAddr::Parse(ip);
  if (!addr) return Fail(Errorf(kErrBadParams, "{} is not an IP address", Quote(ip)));
  return *addr;
}

}  // namespace

void Engine::lookupRoute(const route& r) {
  for (const IpAddr& ip : r.ips)
    if (ip.valid()) names_->request(ip);
  if (r.dst.valid()) names_->request(r.dst);
}

HopInfo Engine::HopInfoOf(const IpAddr& ip) { return names_->get(ip); }

Expected<LookupResult> Engine::Lookup(const Context& ctx, std::string_view text) {
  Expected<ParsedAddress> parsed = ParseAddress(text);
  if (!parsed) return Fail(CodedError(kErrBadAddress, parsed.error().message()));
  LookupResult res;
  res.family = parsed->Family;
  res.label = parsed->Label;
  // Both the forward and the reverse lookup below run under this derived context, so cancelling
  // the caller's ctx ends them too.
  Context limited = ctx.WithCancel();
  if (!parsed->IP.valid()) {
    Expected<std::vector<IpAddr>> addrs = resolveTarget(limited, *resolver_, *parsed, kLookupLimit);
    if (!addrs) return Fail(CodedError(kErrResolve, addrs.error().message()));
    for (const IpAddr& a : *addrs) res.addresses.push_back(a.ToString());
    res.name = parsed->Host;
    return res;
  }
  res.addresses.push_back(parsed->IP.ToString());
  // A failed reverse lookup is no error: the address is returned with an empty name.
  Expected<std::vector<std::string>> names = resolver_->LookupAddr(limited, parsed->IP, kReverseLimit);
  if (names && !names->empty()) {
    res.name = names->front();
    // DNS gives absolute names, so "router.test." becomes "router.test" before the check.
    if (!res.name.empty() && res.name.back() == '.') res.name.pop_back();
    if (!validReverseName(res.name)) res.name.clear();
  }
  return res;
}

Expected<HopInfo> Engine::ResolveHop(const Context& ctx, std::string_view ip) {
  Expected<IpAddr> addr = HopAddress(ip);
  if (!addr) return Fail(addr.error());
  return names_->resolveNow(ctx, *addr);
}

Expected<void> Engine::SetAlias(const std::string& target, std::string_view ip,
                                std::string_view alias) {
  Expected<IpAddr> addr = HopAddress(ip);
  if (!addr) return Fail(addr.error());
  // Trimming comes first, so blanks don't use up the limit and an alias of blanks alone counts as
  // empty, which means removal.
  std::string text = model::CutToChars(Trim(alias), kMaxAliasChars);
  // Locals are destroyed in reverse order, so this must stay declared above the lock.
  saveOnReturn save{*this};  // after the lock is released
  std::lock_guard lock(mu_);
  if (!target.empty() && !targets_.contains(target)) {
    return Fail(Errorf(kErrNotFound, "no target {}", target));
  }
  // operator[] creates the target's map even when there is only something to remove; the erase
  // below keeps empty maps out of the state.
  std::map<std::string, std::string>& aliases = st_.Aliases[target];
  if (text.empty()) {
    // The key is the parsed address written back as text, so "fd66:0:0::1" and "fd66::1" name the
    // same entry.
    aliases.erase(addr->ToString());
    if (aliases.empty()) st_.Aliases.erase(target);
  } else {
    aliases[addr->ToString()] = std::move(text);
  }
  markDirty();
  return {};
}

}  // namespace tarnd::core

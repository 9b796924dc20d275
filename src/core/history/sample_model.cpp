/*
 * Turns a recorded round into its public form, hop by hop. The route is looked up once per round
 * and handed to each hop, which takes its address from the round first and falls back to that
 * route only if something was heard from it. Direct hops take the same path under their own
 * address keys and without MPLS labels.
 */
#include "core/history/sample_model.h"

#include <cmath>

namespace tarnd::core {
namespace {

const IpAddr* Valid(const IpAddr& ip) { return ip.valid() ? &ip : nullptr; }

const IpAddr* Find(const csample& cs, uint8_t key) {
  auto it = cs.ips.find(key);
  return it != cs.ips.end() ? Valid(it->second) : nullptr;
}

model::HopSample HopOf(const csample& cs, const chop& h, const route* rt, bool direct) {
  model::HopSample out;
  out.TTL = h.ttl;
  out.Lost = h.lost();
  out.Late = h.late();
  out.Dst = h.dst();
  if (h.kind < kReplyKindNames.size()) out.Kind = std::string(kReplyKindNames[h.kind]);
  out.Code = h.code;
  if (!h.lost()) out.RTT = static_cast<double>(h.rtt) / 1000.0;
  if (!direct && (h.fl & kHopMpls)) {
    auto it = cs.mpls.find(h.ttl);
    if (it != cs.mpls.end()) out.MPLS.assign(it->second.begin(), it->second.end());
  }
  // A late hop is also flagged lost, yet it did answer, so it may take the route's address.
  const bool heard = !h.lost() || h.late();
  const IpAddr* ip = Find(cs, direct ? static_cast<uint8_t>(h.ttl | kDirectIpKey) : h.ttl);
  if (!ip && !direct && rt && heard) {
    if (h.dst() && cs.finalOnly()) {
      ip = Valid(rt->dst);
    } else if (h.ttl >= 1 && h.ttl <= rt->ips.size()) {
      ip = Valid(rt->ips[h.ttl - 1]);
    }
  }
  if (!ip && h.dst() && rt && heard) ip = Valid(rt->dst);
  if (ip) out.IP = ip->ToString();
  return out;
}

}  // namespace

model::Sample toModel(const csample& cs, const RouteLookup& routes) {
  model::Sample s;
  s.T = cs.time();
  s.Route = cs.route;
  s.FinalOnly = cs.finalOnly();
  // An empty lookup is never called; hops then rely on the round's own addresses.
  const route* rt = routes && cs.route > 0 ? routes(cs.route) : nullptr;
  s.Hops.emplace();
  s.Hops->reserve(cs.hops.size());
  for (const chop& h : cs.hops) s.Hops->push_back(HopOf(cs, h, rt, false));
  s.Direct.reserve(cs.direct.size());
  for (const chop& h : cs.direct) s.Direct.push_back(HopOf(cs, h, rt, true));
  return s;
}

}  // namespace tarnd::core

#include "core/groupdiag/shared_path.h"

#include <cstdlib>

#include "core/diagnosis/addr_class.h"

namespace tarnd::core {
namespace {

int AddrClass(const IpAddr& ip) {
  if (isCGNAT(ip)) return 1;
  if (isPrivate(ip)) return 2;
  return isPublic(ip) ? 3 : 0;
}

bool Near(int a, int b) { return std::abs(a - b) <= 1; }

bool SameAs(const groupHop& a, const groupHop& b) {
  return a.asn != 0 && a.asn == b.asn && AddrClass(a.ip) == AddrClass(b.ip) && AddrClass(a.ip) != 0;
}

}  // namespace

std::optional<groupHop> findSharedHop(const groupMember& m, const groupHop& h, bool byAs) {
  if (!h.ip.valid()) return std::nullopt;
  std::optional<groupHop> as;
  for (const groupRoute& r : m.routes) {
    for (const groupHop& x : r.hops) {
      if (!Near(x.ttl, h.ttl)) continue;
      if (x.ip == h.ip) return x;
      if (byAs && !as && SameAs(x, h)) as = x;
    }
  }
  return as;
}

int sharedDepth(const groupMember& a, const groupMember& b) {
  if (a.routes.empty()) return 0;
  int depth = 0;
  for (const groupHop& h : a.routes.front().hops) {
    // The AS rule applies only inside a run that began with the same
    // addresses, so two paths that merely cross one large network are not
    // taken for one path.
    if (!findSharedHop(b, h, depth > 0)) break;
    depth = h.ttl;
  }
  return depth;
}

std::optional<groupHop> hopAt(const groupMember& m, int ttl) {
  if (m.routes.empty()) return std::nullopt;
  for (const groupHop& h : m.routes.front().hops) {
    if (h.ttl == ttl) return h;
  }
  return std::nullopt;
}

}  // namespace tarnd::core

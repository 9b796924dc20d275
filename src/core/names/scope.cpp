/*
 * Checks an address against one class after another and returns the first name that fits, with
 * public as what remains.
 */
#include "core/names/scope.h"

#include "core/diagnosis/addr_class.h"
#include "core/names/hop_info.h"

namespace tarnd::core {

std::string scopeOf(const IpAddr& addr) {
  if (!addr.valid()) return "";
  IpAddr ip = addr.is4in6() ? addr.Unmap() : addr;
  if (ip.IsLoopback()) return std::string(kScopeLoopback);
  if (ip.IsLinkLocalUnicast()) return std::string(kScopeLinkLocal);
  if (isCGNAT(ip)) return std::string(kScopeCGNAT);
  if (isPrivate(ip)) return std::string(kScopePrivate);
  if (ip.IsMulticast()) return std::string(kScopeMulticast);
  return std::string(kScopePublic);
}

}  // namespace tarnd::core

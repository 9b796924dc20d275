// routeTable: the interned paths of one target. Two routes with the same
// signature (destination, destination TTL and hop addresses) share one id.
//
// Thread safety: every operation takes the table's reader/writer lock, so
// history snapshots may read routes after the engine lock is released.
// Returned routes are immutable and stay valid for as long as they are held.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/history/route.h"

namespace tarnd::core {

using routeRef = std::shared_ptr<const route>;

// "dst|dstTTL" followed by "|addr" per hop (nothing after "|" for a gap).
std::string signature(const route& r);
// Appends signature(r) to `out`.
void appendSignature(std::string& out, const route& r);

class routeTable {
 public:
  struct interned {
    routeRef r;
    bool isNew = false;
  };

  routeRef get(int32_t id) const;
  std::vector<routeRef> all() const;  // sorted by id
  // The existing route with r's signature, or a copy of r entered with the
  // next id and `first` = t_ms.
  interned intern(const route& r, int64_t t_ms);
  // Enters a route read from disk with its own id.
  void load(route r);
  // Ids handed out later are above `id`.
  void reserve(int32_t id);
  size_t len() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<int32_t, routeRef> byID_;     // guarded by mu_
  std::unordered_map<std::string, int32_t> bySig_; // guarded by mu_
  int32_t next_ = 1;                               // guarded by mu_
};

}  // namespace tarnd::core

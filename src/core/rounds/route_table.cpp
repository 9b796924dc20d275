/*
 * Interns the paths of a target so that equal ones share one id. Two maps are kept in step under
 * one lock: signature to id, and id to route. Lookups take the lock shared, while intern, load and
 * reserve take it exclusively because they change the maps or the id counter.
 */
#include "core/rounds/route_table.h"

#include <algorithm>
#include <mutex>

namespace tarnd::core {

std::string signature(const route& r) {
  std::string s;
  appendSignature(s, r);
  return s;
}

void appendSignature(std::string& s, const route& r) {
  if (r.dst.valid()) s += r.dst.ToString();
  s += '|';
  s += std::to_string(r.dstTTL);
  // A gap still adds its separator, so hops A, gap, B give "|A||B" and can't match A, B.
  for (const IpAddr& ip : r.ips) {
    s += '|';
    if (ip.valid()) s += ip.ToString();
  }
}

routeRef routeTable::get(int32_t id) const {
  std::shared_lock lock(mu_);
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : it->second;
}

std::vector<routeRef> routeTable::all() const {
  std::vector<routeRef> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(byID_.size());
    for (const auto& [id, r] : byID_) out.push_back(r);
  }
  // Sorting runs after the lock is released; the copied references keep the routes alive.
  std::sort(out.begin(), out.end(), [](const routeRef& a, const routeRef& b) { return a->id < b->id; });
  return out;
}

routeTable::interned routeTable::intern(const route& r, int64_t t_ms) {
  // Every recorded round is interned and nearly all follow a known route:
  // the signature is built in room kept by the thread.
  thread_local std::string sig;
  sig.clear();
  appendSignature(sig, r);
  std::unique_lock lock(mu_);
  if (auto it = bySig_.find(sig); it != bySig_.end()) return {byID_.at(it->second), false};
  auto fresh = std::make_shared<route>(r);
  // Id and time are set while the route is still mutable, before it is published as const.
  fresh->id = next_++;
  fresh->first = t_ms;
  routeRef ref = std::move(fresh);
  byID_[ref->id] = ref;
  bySig_.emplace(sig, ref->id);
  return {ref, true};
}

void routeTable::load(route r) {
  std::string sig = signature(r);
  std::unique_lock lock(mu_);
  int32_t id = r.id;
  // Replacing an id drops its old signature first, or intern would answer the old path with this
  // id.
  if (auto old = byID_.find(id); old != byID_.end()) bySig_.erase(signature(*old->second));
  byID_[id] = std::make_shared<const route>(std::move(r));
  bySig_[std::move(sig)] = id;
  // Loading id 7 while next_ is 3 makes the next new route 8.
  next_ = std::max(next_, id + 1);
}

void routeTable::reserve(int32_t id) {
  std::unique_lock lock(mu_);
  next_ = std::max(next_, id + 1);
}

size_t routeTable::len() const {
  std::shared_lock lock(mu_);
  return byID_.size();
}

}  // namespace tarnd::core

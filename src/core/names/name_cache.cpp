/*
 * Keeps host names and AS data per address in memory and refreshes them through DNS on worker
 * threads. request queues an address whose data is due, a worker takes it and resolve stores the
 * answers, while get reads only what is already there. resolveNow runs the same lookup on the
 * caller's thread. One mutex guards the maps, the queue and the switches, and it is released
 * during every DNS lookup so that readers never wait for the network. Methods ending in Locked
 * expect the caller to hold it.
 */
#include "core/names/name_cache.h"

#include <algorithm>

#include "base/thread_name.h"
#include "core/diagnosis/addr_class.h"
#include "core/names/scope.h"

namespace tarnd::core {
namespace {

using namespace std::chrono_literals;

// How long an answer is kept: a found name or AS number for hours, nothing
// found (or a failed lookup) for a quarter of an hour.
constexpr auto kKeepFound = 6h;
constexpr auto kKeepMissing = 15min;

// A zero time means never looked up, so it counts as older than any age.
bool Older(WallTime at, WallTime now, std::chrono::nanoseconds age) {
  return IsZero(at) || now - at > age;
}

// Removes up to `batch` entries of `m` that `mayGo` lets go, the least
// recently used (smallest `used`) first.
template <typename Map, typename Pred>
void EvictOldest(Map& m, size_t batch, Pred mayGo) {
  using Key = typename Map::key_type;
  // Holds pointers to the keys inside the map, which avoids copying every candidate; they are
  // valid only until the first erase.
  std::vector<std::pair<uint64_t, const Key*>> idle;
  idle.reserve(m.size());
  for (const auto& [key, e] : m) {
    if (mayGo(e)) idle.emplace_back(e.used, &key);
  }
  const size_t n = std::min(idle.size(), batch);
  // Only the `n` smallest stamps need to come first, in any order, so a full sort is not needed.
  std::nth_element(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n), idle.end());
  // The chosen keys are copied out before erasing, since each erase destroys the key its pointer
  // refers to.
  std::vector<Key> gone;
  gone.reserve(n);
  for (size_t i = 0; i < n; ++i) gone.push_back(*idle[i].second);
  for (const Key& key : gone) m.erase(key);
}

}  // namespace

nameCache::nameCache(std::shared_ptr<Resolver> res, LogFunc logf, NowFunc now,
                     nameCacheOptions opts)
    : res_(std::move(res)),
      logf_(logf ? std::move(logf) : DiscardLog()),
      now_(std::move(now)),
      opts_(std::move(opts)) {}

// The threads are moved out and joined without the mutex, because a worker needs it to leave its
// wait or to store a result; joining under it would deadlock.
nameCache::~nameCache() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workersCtx_.Cancel();
    workers.swap(workers_);
  }
  queued_.notify_all();
  for (std::thread& t : workers) t.join();
}

// Switching a kind off hides it in get and stops new lookups, but what was stored stays and shows
// again when it is switched back on.
void nameCache::configure(bool rdns, bool asn) {
  std::lock_guard lock(mu_);
  rdns_ = rdns;
  asn_ = asn;
}

void nameCache::start(const Context& ctx, int workers) {
  std::vector<std::thread> old;
  {
    std::lock_guard lock(mu_);
    // A second call while the workers' context is live changes nothing; after cancellation the old
    // threads are joined and a new set is started.
    if (started_ && !workersCtx_.Done()) return;
    workersCtx_.Cancel();
    old.swap(workers_);
  }
  queued_.notify_all();
  for (std::thread& t : old) t.join();
  std::lock_guard lock(mu_);
  started_ = true;
  workersCtx_ = ctx.WithCancel();
  // Each thread captures its own copy of the context, so a later start can replace the member
  // without touching what a running worker reads.
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this, c = workersCtx_] {
      NameThread("names-lookup");
      worker(c);
    });
}

IpAddr nameCache::Key(const IpAddr& addr) {
  return addr.is4in6() ? addr.Unmap() : addr.WithoutZone();
}

// Replacing a name already held adds no entry, so it evicts nothing even when the table is full.
void nameCache::putASNameLocked(int64_t asn, std::string name) {
  if (!asNames_.contains(asn) && asNames_.size() >= opts_.maxASNames) {
    EvictOldest(asNames_, opts_.evictBatch, [](const asNameEntry&) { return true; });
  }
  asNames_[asn] = asNameEntry{std::move(name), ++useClock_};
}

// Eviction runs before the insertion, so the new entry cannot be its victim. When every entry is
// pending none can go, and the map grows past maxEntries.
nameCache::nameEntry& nameCache::entryLocked(const IpAddr& key) {
  auto it = m_.find(key);
  if (it != m_.end()) {
    it->second.used = ++useClock_;
    return it->second;
  }
  // Pending entries stay: a worker is about to write into them.
  if (m_.size() >= opts_.maxEntries) {
    EvictOldest(m_, opts_.evictBatch, [](const nameEntry& e) { return !e.pending; });
  }
  nameEntry& e = m_[key];
  e.used = ++useClock_;
  return e;
}

// A name found at 12:00 is due again after 18:00, but an empty or failed answer already after
// 12:15. An address that is not public never becomes due for AS data.
bool nameCache::dueLocked(const nameEntry& e, const IpAddr& key, WallTime now) const {
  bool name_due =
      rdns_ && Older(e.nameAt, now, !e.name.empty() && e.nameSure ? kKeepFound : kKeepMissing);
  bool asn_due =
      asn_ && isPublic(key) && Older(e.asnAt, now, e.asnFound ? kKeepFound : kKeepMissing);
  return name_due || asn_due;
}

void nameCache::request(const IpAddr& addr) {
  if (!addr.valid()) return;
  IpAddr key = Key(addr);
  WallTime now = now_();
  {
    std::lock_guard lock(mu_);
    nameEntry& e = entryLocked(key);
    // The pending flag keeps an address from being queued twice while it waits or is being looked
    // up.
    if (e.pending || !dueLocked(e, key, now)) return;
    if (queue_.size() >= opts_.queueRoom) return;  // dropped; the next request tries again
    e.pending = true;
    queue_.push_back(key);
  }
  queued_.notify_one();
}

// Starts no lookup and adds no entry; an unknown address still gets its text and scope.
HopInfo nameCache::get(const IpAddr& addr) {
  if (!addr.valid()) return {};
  IpAddr key = Key(addr);
  HopInfo info{.ip = key.ToString(), .scope = scopeOf(key)};
  std::lock_guard lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return info;
  nameEntry& e = it->second;
  // Reading counts as use, so addresses still being shown are evicted last.
  e.used = ++useClock_;
  if (rdns_) info.name = e.name;
  if (asn_) {
    info.asn = e.asn;
    info.prefix = e.prefix;
    info.country = e.country;
    info.peers = e.peers;
    // AS names live in their own map, shared by all addresses of that AS, so the name may be
    // absent while the number is known.
    if (auto n = asNames_.find(info.asn); n != asNames_.end()) {
      n->second.used = ++useClock_;
      info.asName = n->second.name;
    }
  }
  return info;
}

// Blocks for the DNS lookups and ignores the age of what is stored.
HopInfo nameCache::resolveNow(const Context& ctx, const IpAddr& addr) {
  if (!addr.valid()) return {};
  IpAddr key = Key(addr);
  {
    std::lock_guard lock(mu_);
    nameEntry& e = entryLocked(key);
    e.nameAt = WallTime{};
    e.asnAt = WallTime{};
    // Marking it pending protects the entry from eviction and stops request from queueing the same
    // address meanwhile.
    e.pending = true;
  }
  resolve(ctx, key);
  return get(key);
}

size_t nameCache::size() {
  std::lock_guard lock(mu_);
  return m_.size();
}

size_t nameCache::asNameCount() {
  std::lock_guard lock(mu_);
  return asNames_.size();
}

size_t nameCache::queued() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void nameCache::worker(Context ctx) {
  std::stop_token stop = ctx.token();
  while (true) {
    IpAddr key;
    {
      std::unique_lock lock(mu_);
      // The wait gives false only when a stop was requested and the queue is empty.
      if (!queued_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      key = queue_.front();
      queue_.pop_front();
    }
    resolve(ctx, key);
  }
}

Expected<std::vector<std::string>> nameCache::txt(const Context& ctx, const std::string& name) {
  return res_->LookupTXT(ctx, name, opts_.lookupLimit);
}

std::string nameCache::lookupASName(const Context& ctx, int64_t asn) {
  Expected<std::vector<std::string>> records = txt(ctx, asNameQueryName(asn, opts_.zone));
  return records ? parseASName(*records) : std::string();
}

// Works in three stages: copy the switches under the lock, query without it, then store under it
// again. The AS name comes last, as a separate lookup.
void nameCache::resolve(const Context& ctx, const IpAddr& key) {
  bool rdns = false, asn = false;
  {
    std::lock_guard lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return;
    // The copies decide both what is asked and what is stored, so a configure call during the
    // lookups cannot make an unasked kind look answered.
    rdns = rdns_;
    asn = asn_ && isPublic(key);
  }
  // Reverse name: an answer gives the name (or none when it is no valid
  // host name); "no such name" gives none; a failure keeps what we had.
  bool name_sure = false;
  std::string name;
  if (rdns) {
    Expected<std::vector<std::string>> names = res_->LookupAddr(ctx, key, opts_.lookupLimit);
    if (names) {
      name_sure = true;
      if (!names->empty()) {
        name = names->front();
        // PTR answers usually end in a dot, which validReverseName would refuse as an empty last
        // label.
        if (!name.empty() && name.back() == '.') name.pop_back();
        if (!validReverseName(name)) name.clear();
      }
    } else if (names.error().Is(kErrNoSuchHost)) {
      name_sure = true;
    }
  }
  // Starts out as a failure, so a skipped or failed query leaves the stored AS data alone.
  Expected<asnOrigin> origin = Fail(kErrNoASData);
  std::vector<int64_t> peers;
  if (asn) {
    Expected<std::vector<std::string>> records = txt(ctx, asnQueryName(key, asnQuery::kOrigin, opts_.zone));
    if (records) origin = parseOrigin(*records);
    if (origin && origin->asn != 0 && key.is4()) {
      Expected<std::vector<std::string>> pr = txt(ctx, asnQueryName(key, asnQuery::kPeer, opts_.zone));
      if (pr) peers = parsePeers(*pr);
    }
  }
  int64_t need_as_name = 0;
  {
    std::lock_guard lock(mu_);
    // Searched again because the map may have changed while the lock was released.
    auto it = m_.find(key);
    if (it == m_.end()) return;
    nameEntry& e = it->second;
    WallTime now = now_();
    if (rdns) {
      // After a failed lookup the old name stays visible, but nameSure turns false and a retry is
      // due after 15 minutes instead of 6 hours.
      if (name_sure) e.name = name;
      e.nameSure = name_sure;
      e.nameAt = now;
    }
    if (asn) {
      e.asnAt = now;
      e.asnFound = origin && origin->asn != 0;
      if (origin) {
        e.asn = origin->asn;
        e.prefix = origin->prefix;
        e.country = origin->country;
        e.peers = std::move(peers);
      }
    }
    // Cleared before the AS name is fetched, so from here the entry may be evicted or requested
    // again.
    e.pending = false;
    if (asn_ && e.asn != 0 && !asNames_.contains(e.asn)) need_as_name = e.asn;
  }
  if (need_as_name != 0) {
    std::string as_name = lookupASName(ctx, need_as_name);
    // An empty name is not stored, so the next resolve of an address in that AS asks again.
    if (!as_name.empty()) {
      std::lock_guard lock(mu_);
      putASNameLocked(need_as_name, std::move(as_name));
    }
  }
  finished_.fetch_add(1);
}

}  // namespace tarnd::core

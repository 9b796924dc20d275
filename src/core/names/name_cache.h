// nameCache: host names and AS data of hop addresses, looked up in the
// background by worker threads over a Resolver and kept for hours. Both the
// addresses and the AS names are capped, the least recently used going
// first, and every text kept is bounded and cleaned (asn_text.h), so what
// DNS answers cannot grow the cache beyond its caps.
//
// `request` is cheap (O(1), no DNS) and may be called under the engine lock;
// `get` never waits for DNS. The cache has its own lock, taken briefly and
// never held during a lookup; it is ordered after the engine lock. All
// operations are thread-safe. The workers end when the context given to
// `start` ends, or when the cache is destroyed (which cuts their lookups
// short and joins them).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/ip_addr.h"
#include "base/log.h"
#include "base/wall_time.h"
#include "core/names/asn_text.h"
#include "core/names/hop_info.h"
#include "core/resolve/resolver.h"

namespace tarnd::core {

struct nameCacheOptions {
  size_t maxEntries = 50'000;  // a new address beyond this evicts ...
  size_t evictBatch = 5'000;   // ... up to this many least recently used ones
  size_t maxASNames = 50'000;  // likewise for AS names, in batches of evictBatch
  size_t queueRoom = 4'096;    // addresses waiting for a worker
  std::string zone = std::string(kDefaultASNZone);  // the IP-to-ASN TXT zone
  std::chrono::nanoseconds lookupLimit = std::chrono::seconds(5);  // per DNS query
};

class nameCache {
 public:
  using NowFunc = std::function<WallTime()>;

  nameCache(std::shared_ptr<Resolver> res, LogFunc logf, NowFunc now, nameCacheOptions opts = {});
  ~nameCache();
  nameCache(const nameCache&) = delete;
  nameCache& operator=(const nameCache&) = delete;

  // Which lookups run and which data `get` shows (reverse names, AS data).
  void configure(bool rdns, bool asn);
  // Starts `workers` threads that serve the queue until `ctx` ends. A call
  // while workers of a live context run does nothing.
  void start(const Context& ctx, int workers);
  // Queues a lookup of `addr` when one is due and none is pending; drops it
  // when the queue is full (the next request tries again).
  void request(const IpAddr& addr);
  // What is known of `addr`, without waiting; an invalid address gives an
  // empty record, an unknown one only "ip" and "scope".
  HopInfo get(const IpAddr& addr);
  // Looks `addr` up now in the caller's thread (waiting for DNS), keeps the
  // answer and returns it.
  HopInfo resolveNow(const Context& ctx, const IpAddr& addr);

  // Entries held, AS names held, addresses waiting, and lookups finished
  // since creation (for figures and tests).
  size_t size();
  size_t asNameCount();
  size_t queued();
  uint64_t finished() const { return finished_.load(); }

 private:
  // What one address' lookups found. Its text and scope follow from the
  // key and AS names are kept apart, so an entry holds only what differs.
  struct nameEntry {
    std::string name;            // host name; empty when unknown
    int64_t asn = 0;             // 0 when unknown
    std::string prefix;
    std::string country;
    std::vector<int64_t> peers;
    WallTime nameAt{};        // last reverse lookup finished; zero: never
    WallTime asnAt{};         // last AS lookup finished; zero: never
    uint64_t used = 0;        // useClock_ at the last use: the least recently used go first
    bool nameSure = false;    // it was an answer, not a failure
    bool asnFound = false;    // it gave an AS number
    bool pending = false;     // queued or running
  };
  struct asNameEntry {
    std::string name;
    uint64_t used = 0;  // useClock_ at the last use, as for nameEntry
  };

  static IpAddr Key(const IpAddr& addr);
  // The entry of `key`, created (evicting when full) when missing; mu_ held.
  nameEntry& entryLocked(const IpAddr& key);
  // Keeps the AS name of `asn`, evicting when full; mu_ held.
  void putASNameLocked(int64_t asn, std::string name);
  bool dueLocked(const nameEntry& e, const IpAddr& key, WallTime now) const;
  void worker(Context ctx);
  void resolve(const Context& ctx, const IpAddr& key);
  Expected<std::vector<std::string>> txt(const Context& ctx, const std::string& name);
  std::string lookupASName(const Context& ctx, int64_t asn);

  const std::shared_ptr<Resolver> res_;
  const LogFunc logf_;
  const NowFunc now_;
  const nameCacheOptions opts_;
  std::atomic<uint64_t> finished_{0};

  std::mutex mu_;  // guards everything below
  bool rdns_ = false;
  bool asn_ = false;
  std::unordered_map<IpAddr, nameEntry> m_;
  uint64_t useClock_ = 0;
  std::unordered_map<int64_t, asNameEntry> asNames_;
  std::deque<IpAddr> queue_;
  std::condition_variable_any queued_;
  Context workersCtx_;
  bool started_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tarnd::core

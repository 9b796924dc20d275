// probeRec: one probe of the scheduler, from planning until its result was
// delivered; its sharing key; probePool, which recycles the records, and
// probePtr, a counted reference to one; and probeQueue, the min-heap of
// probes waiting to be sent.
// Guarded by the engine lock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/wall_time.h"
#include "core/rounds/hop_result.h"
#include "core/rounds/round.h"
#include "probe/request.h"

namespace tarnd::core {

struct targetRT;

// A round slot waiting for a probe. `rd` is cleared once the result was
// delivered, since the round may be gone afterwards.
struct sub {
  targetRT* rt = nullptr;
  round* rd = nullptr;
  int ttl = 0;  // -1: the final-hop-only slot
  bool direct = false;
};

// A sharing key: the text two probes must have in common to be shared,
// with its hash. The text is immutable and shared between the key lists
// cached per target, the probes and the scheduler's map.
struct shareKey {
  std::shared_ptr<const std::string> text;
  size_t hash = 0;

  bool empty() const { return !text; }
  std::string_view view() const { return text ? std::string_view(*text) : std::string_view(); }
};

// Finds a key of the shared map by its text and hash, without copying it.
struct shareKeyView {
  std::string_view text;
  size_t hash = 0;
};

struct shareKeyHash {
  using is_transparent = void;
  size_t operator()(const shareKey& k) const noexcept { return k.hash; }
  size_t operator()(const shareKeyView& k) const noexcept { return k.hash; }
};

struct shareKeyEq {
  using is_transparent = void;
  static shareKeyView of(const shareKey& k) { return {k.view(), k.hash}; }
  static shareKeyView of(const shareKeyView& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    shareKeyView x = of(a), y = of(b);
    return x.hash == y.hash && x.text == y.text;
  }
};

// Makes a key from its text.
shareKey makeShareKey(std::string text);

// What a probe needs beside the common fields: rarely set, so kept out of
// line (most targets have no interface, no payload pattern and one of the
// known protocols).
struct probeExtra {
  std::string proto;             // when not one of the known protocols
  std::string iface;             // interface name to bind to
  IpAddr src;                    // source address
  std::vector<uint8_t> payload;  // expanded payload pattern
};

class probePool;

// A probe from planning until its result was delivered. It keeps the
// request in compact fields and builds it when the probe is sent
// (request()), since thousands of probes wait at once when many targets
// start together. Made by a probePool and held through probePtr.
struct probeRec {
  // Request.Proto of a probe; kOther: the text is in `extra`.
  enum class protoKind : uint8_t { kEmpty, kICMP, kUDP, kTCP, kOther };

  uint64_t tag = 0;
  WallTime due;
  WallTime sent;
  IpAddr dst;
  int64_t timeoutMs = 0;
  int32_t port = 0;
  int32_t size = 0;
  int16_t ttl = 0;
  uint16_t flowID = 0;
  protoKind proto = protoKind::kEmpty;
  bool df = false;
  bool queued = false;
  bool done = false;
  bool inflight = false;
  std::unique_ptr<probeExtra> extra;  // nullptr when it would be empty
  std::vector<sub> subs;
  shareKey key;  // empty when not shared
  // The result once `done`, kept only for shared probes (later subscribers
  // read it).
  hopResult res;
  // probePtr references, and the pool the record goes back to after the
  // last one.
  uint32_t refs = 0;
  probePool* pool = nullptr;

  std::chrono::nanoseconds timeout() const { return std::chrono::milliseconds(timeoutMs); }
  // Stores the fields of `q` (its Tag is `tag`).
  void setRequest(probe::Request q);
  // The request to send.
  probe::Request request() const;
};

// A counted reference to a probe record; the record goes back to its pool
// when the last reference goes. Not thread-safe, like the records.
class probePtr {
 public:
  probePtr() = default;
  explicit probePtr(probeRec* p) : p_(p) {
    if (p_) ++p_->refs;
  }
  probePtr(const probePtr& o) : probePtr(o.p_) {}
  probePtr(probePtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  probePtr& operator=(probePtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~probePtr() { reset(); }

  void reset();
  probeRec* get() const { return p_; }
  probeRec* operator->() const { return p_; }
  probeRec& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  probeRec* p_ = nullptr;
};

// Probe records for reuse: a probe is made and dropped for every probe
// sent, and a record given back keeps the room of its subscriber list.
// Every record must have gone back before the pool is destroyed.
class probePool {
 public:
  probePool() = default;
  probePool(const probePool&) = delete;
  probePool& operator=(const probePool&) = delete;
  ~probePool();

  // A record as newly constructed.
  probePtr make();
  // Takes back a record whose last reference went (probePtr::reset).
  void put(probeRec* p);
  // Frees the spare records beyond a small reserve (after a peak).
  void trim();
  size_t spare() const { return free_.size(); }

 private:
  std::vector<probeRec*> free_;
};

inline void probePtr::reset() {
  if (p_ && --p_->refs == 0) p_->pool->put(p_);
  p_ = nullptr;
}

// Min-heap by due time, ties by tag. A probe taken out from the middle
// (remove) is only marked and is dropped when it reaches the top, so
// sifting never touches the probes themselves.
class probeQueue {
 public:
  struct entry {
    WallTime due;
    uint64_t tag = 0;
    probePtr p;
  };

  bool empty() { return prune(), h_.empty(); }
  // Probes waiting, without those removed.
  size_t size() const { return live_; }
  // The earliest probe; the queue must not be empty.
  const probePtr& top() { return prune(), h_.front().p; }
  // The earliest due time, read from the heap without touching the probe.
  WallTime topDue() { return prune(), h_.front().due; }
  void push(probePtr p);
  probePtr pop();
  // Takes out a queued probe (clearing `queued`).
  void remove(probeRec* p);
  void clear();
  // Gives back room left over from a peak (see shrinkVectorIfSparse).
  void shrink();
  // Every entry, removed ones included (check `queued`).
  const std::vector<entry>& items() const { return h_; }

 private:
  static bool less(const entry& a, const entry& b) { return a.due < b.due || (a.due == b.due && a.tag < b.tag); }
  void prune() {
    if (dead_ > 0) pruneDead();
  }
  void pruneDead();
  void popEntry();

  std::vector<entry> h_;
  size_t live_ = 0;
  size_t dead_ = 0;  // removed entries still in h_
};

}  // namespace tarnd::core

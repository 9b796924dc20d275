// probeRec: one probe of the scheduler, from planning until its result was
// delivered; and probeQueue, the min-heap of probes waiting to be sent.
// Guarded by the engine lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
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

struct probeRec {
  uint64_t tag = 0;
  probe::Request req;
  WallTime due;
  WallTime sent;
  std::vector<sub> subs;
  std::string key;  // sharing key; empty when not shared
  bool queued = false;
  bool done = false;
  bool inflight = false;
  hopResult res;
  int hidx = -1;  // index in the heap; -1 when not in it
};

using probePtr = std::shared_ptr<probeRec>;

// Min-heap by due time, ties by tag; every probe knows its index so it can
// be taken out from the middle.
class probeQueue {
 public:
  // The order keys live in the heap itself, so sifting touches no probe.
  struct entry {
    WallTime due;
    uint64_t tag = 0;
    probePtr p;
  };

  bool empty() const { return h_.empty(); }
  size_t size() const { return h_.size(); }
  const probePtr& top() const { return h_.front().p; }
  void push(probePtr p);
  probePtr pop();
  void remove(probeRec* p);
  void clear();
  const std::vector<entry>& items() const { return h_; }

 private:
  static bool less(const entry& a, const entry& b) { return a.due < b.due || (a.due == b.due && a.tag < b.tag); }
  void place(size_t i, entry e) {
    e.p->hidx = static_cast<int>(i);
    h_[i] = std::move(e);
  }
  void up(size_t i);
  void down(size_t i);

  std::vector<entry> h_;
};

}  // namespace tarnd::core

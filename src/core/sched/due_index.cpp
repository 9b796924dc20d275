/*
 * Keeps tracked targets in vectors and writes each move back into the target's dueLink, so taking
 * one out needs no search. unplace starts the tracking; schedule and idle ignore a target this
 * index does not track. A target leaves its current place before it enters another, and forget
 * ends the tracking.
 */
#include "core/sched/due_index.h"

#include <utility>

#include "core/targets/target_rt.h"

namespace tarnd::core {

dueLink::~dueLink() {
  if (owner) owner->forget(*this);
}

dueIndex::~dueIndex() {
  for (targetRT* rt : all_) {
    dueLink& l = rt->sched.link;
    // A link that outlives the index must not call back into it from its destructor.
    l.owner = nullptr;
    l.slot = l.pos = -1;
    l.at = dueLink::At::kIdle;
  }
}

bool dueIndex::tracks(const targetRT& rt) const { return rt.sched.link.owner == this; }

void dueIndex::unplace(targetRT& rt) {
  dueLink& l = rt.sched.link;
  if (l.owner != this) {
    // The link's positions refer to the other index's vectors, so that index has to let go before
    // they are overwritten.
    if (l.owner) l.owner->forget(l);
    l.owner = this;
    // Given once per tracking and kept across rescheduling, so ties between equal times stay
    // stable.
    l.order = nextOrder_++;
    l.slot = static_cast<int32_t>(all_.size());
    all_.push_back(&rt);
  } else if (l.at == dueLink::At::kUnplaced) {
    return;
  } else {
    leave(l);
  }
  l.at = dueLink::At::kUnplaced;
  l.pos = static_cast<int32_t>(unplaced_.size());
  unplaced_.push_back(&rt);
}

void dueIndex::idle(targetRT& rt) {
  dueLink& l = rt.sched.link;
  if (l.owner == this) leave(l);
}

void dueIndex::schedule(targetRT& rt) {
  dueLink& l = rt.sched.link;
  if (l.owner != this) return;
  leave(l);
  l.at = dueLink::At::kHeap;
  // Opens a last position for place to fill; up then moves the entry to where it belongs.
  heap_.emplace_back();
  place(heap_.size() - 1, entry{rt.nextRound, l.order, &rt});
  up(heap_.size() - 1);
}

void dueIndex::forget(dueLink& l) {
  leave(l);
  const auto slot = static_cast<size_t>(l.slot);
  if (slot < all_.size()) {
    // The last target fills the hole, which keeps removal constant-time but changes the order of
    // all_.
    targetRT* last = all_.back();
    all_.pop_back();
    if (slot < all_.size()) {
      all_[slot] = last;
      last->sched.link.slot = static_cast<int32_t>(slot);
    }
  }
  l.owner = nullptr;
  l.slot = -1;
}

void dueIndex::leave(dueLink& l) {
  if (l.at == dueLink::At::kHeap) {
    heapRemove(l.pos);
  } else if (l.at == dueLink::At::kUnplaced) {
    const auto i = static_cast<size_t>(l.pos);
    targetRT* last = unplaced_.back();
    unplaced_.pop_back();
    // False when the leaving target was itself the last one, as there is no hole to fill.
    if (i < unplaced_.size()) {
      unplaced_[i] = last;
      last->sched.link.pos = static_cast<int32_t>(i);
    }
  }
  l.at = dueLink::At::kIdle;
  l.pos = -1;
}

void dueIndex::heapRemove(int32_t pos) {
  const auto i = static_cast<size_t>(pos);
  entry last = heap_.back();
  heap_.pop_back();
  if (i == heap_.size()) return;
  targetRT* moved = last.rt;
  place(i, last);
  // The filler comes from the end of the heap and may belong above or below the hole. With times
  // 1, 10, 2, 11, 12, 3, 4, removing 11 puts 4 under 10, so it must rise. down starts from the
  // position up recorded.
  up(i);
  down(static_cast<size_t>(moved->sched.link.pos));
}

void dueIndex::place(size_t i, entry e) {
  e.rt->sched.link.pos = static_cast<int32_t>(i);
  heap_[i] = e;
}

void dueIndex::up(size_t i) {
  // The entry is held aside while parents shift down, and is written once at its final position.
  entry e = heap_[i];
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!less(e, heap_[parent])) break;
    place(i, heap_[parent]);
    i = parent;
  }
  place(i, e);
}

void dueIndex::down(size_t i) {
  const size_t n = heap_.size();
  entry e = heap_[i];
  for (;;) {
    size_t l = 2 * i + 1, r = l + 1, m = l;
    if (l >= n) break;
    if (r < n && less(heap_[r], heap_[l])) m = r;
    if (!less(heap_[m], e)) break;
    place(i, heap_[m]);
    i = m;
  }
  place(i, e);
}

}  // namespace tarnd::core

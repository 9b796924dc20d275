// dueIndex: which targets the scheduler looks at in a step. Every tracked
// target is in one of three places: a min-heap by the time of its next
// round (ties in tracking order), the "unplaced" list of targets that the
// next step must look at (new, changed, dropped, or waiting for an
// address), or nowhere (idle: paused). A step then touches the unplaced
// targets and the due ones, not every target.
//
// Thread safety: none (engine lock). Lifetime: a target leaves the index
// when it is destroyed (dueLink's destructor); the index detaches the
// targets it still tracks when it is destroyed itself.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/wall_time.h"
#include "core/sched/due_link.h"

namespace tarnd::core {

struct targetRT;

class dueIndex {
 public:
  dueIndex() = default;
  dueIndex(const dueIndex&) = delete;
  dueIndex& operator=(const dueIndex&) = delete;
  ~dueIndex();

  bool tracks(const targetRT& rt) const;
  // Tracks rt (when not yet) and puts it on the unplaced list.
  void unplace(targetRT& rt);
  // Takes rt out of the heap and the list; it stays tracked.
  void idle(targetRT& rt);
  // Enters a tracked target into the heap at rt.nextRound (leaving the
  // list it is on).
  void schedule(targetRT& rt);

  // Every tracked target, in no particular order; valid until the next
  // change of the index.
  std::span<targetRT* const> all() const { return all_; }
  size_t size() const { return all_.size(); }
  size_t scheduled() const { return heap_.size(); }

  // The unplaced targets; valid until the next change of the index.
  std::span<targetRT* const> unplaced() const { return unplaced_; }

  bool empty() const { return heap_.empty(); }
  // The target with the earliest next round and that time.
  targetRT* top() const { return heap_.front().rt; }
  WallTime topAt() const { return heap_.front().at; }

  // Called by dueLink's destructor.
  void forget(dueLink& l);

 private:
  struct entry {
    WallTime at;
    uint64_t order = 0;
    targetRT* rt = nullptr;
  };
  static bool less(const entry& a, const entry& b) {
    return a.at < b.at || (a.at == b.at && a.order < b.order);
  }
  void leave(dueLink& l);  // out of the heap or the list
  void heapRemove(int32_t i);
  void place(size_t i, entry e);
  void up(size_t i);
  void down(size_t i);

  std::vector<targetRT*> all_;
  std::vector<targetRT*> unplaced_;
  std::vector<entry> heap_;
  uint64_t nextOrder_ = 0;
};

}  // namespace tarnd::core

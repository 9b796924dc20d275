/*
 * Orders waiting probes with the standard heap functions and removes them lazily. remove only
 * clears the probe's flag and moves it from the live to the dead count; pruneDead drops such
 * entries once they surface. The two counts add up to the heap's size.
 */
#include <algorithm>
#include <functional>
#include <utility>

#include "core/sched/cargo.h"
#include "core/sched/probe_rec.h"
#include "core/sched/shrink.h"

namespace tarnd::core {
namespace {

// std::push_heap and friends build a max-heap: order by "comes later".
struct later {
  bool operator()(const probeQueue::entry& a, const probeQueue::entry& b) const {
    return b.due < a.due || (a.due == b.due && b.tag < a.tag);
  }
};

}  // namespace

shareKey makeShareKey(std::string text) {
  shareKey k;
  k.hash = fnv1a64(text);
  k.text = std::make_shared<const std::string>(std::move(text));
  return k;
}

void probeQueue::push(probePtr p) {
  p->queued = true;
  // Braced initializers run left to right, so due and tag are read before p is moved away.
  h_.push_back(entry{p->due, p->tag, std::move(p)});
  std::push_heap(h_.begin(), h_.end(), later{});
  ++live_;
}

void probeQueue::popEntry() {
  std::pop_heap(h_.begin(), h_.end(), later{});
  h_.pop_back();
}

void probeQueue::pruneDead() {
  while (!h_.empty() && !h_.front().p->queued) {
    popEntry();
    --dead_;
  }
}

probePtr probeQueue::pop() {
  prune();
  // Leaves an empty pointer in the front entry; popEntry still works because the ordering reads
  // only due and tag.
  probePtr top = std::move(h_.front().p);
  popEntry();
  top->queued = false;
  --live_;
  return top;
}

void probeQueue::remove(probeRec* p) {
  if (!p->queued) return;
  p->queued = false;
  --live_;
  ++dead_;
}

void probeQueue::shrink() {
  prune();
  shrinkVectorIfSparse(h_);
}

void probeQueue::clear() {
  // Flags are cleared while the entries still hold their probes, since others may keep a
  // reference.
  for (auto& e : h_) e.p->queued = false;
  h_.clear();
  live_ = dead_ = 0;
}

}  // namespace tarnd::core

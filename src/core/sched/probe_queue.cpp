#include "core/sched/probe_rec.h"

#include <utility>

namespace tarnd::core {

void probeQueue::push(probePtr p) {
  entry e{p->due, p->tag, std::move(p)};
  h_.emplace_back();
  place(h_.size() - 1, std::move(e));
  up(h_.size() - 1);
}

probePtr probeQueue::pop() {
  probePtr top = std::move(h_.front().p);
  top->hidx = -1;
  entry last = std::move(h_.back());
  h_.pop_back();
  if (!h_.empty()) {
    place(0, std::move(last));
    down(0);
  }
  return top;
}

void probeQueue::remove(probeRec* p) {
  if (p->hidx < 0 || static_cast<size_t>(p->hidx) >= h_.size() || h_[p->hidx].p.get() != p) return;
  size_t i = static_cast<size_t>(p->hidx);
  p->hidx = -1;
  entry last = std::move(h_.back());
  h_.pop_back();
  if (i == h_.size()) return;
  probeRec* moved = last.p.get();
  place(i, std::move(last));
  up(i);
  down(static_cast<size_t>(moved->hidx));
}

void probeQueue::clear() {
  for (auto& e : h_) e.p->hidx = -1;
  h_.clear();
}

void probeQueue::up(size_t i) {
  entry e = std::move(h_[i]);
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!less(e, h_[parent])) break;
    place(i, std::move(h_[parent]));
    i = parent;
  }
  place(i, std::move(e));
}

void probeQueue::down(size_t i) {
  const size_t n = h_.size();
  entry e = std::move(h_[i]);
  for (;;) {
    size_t l = 2 * i + 1, r = l + 1, m = l;
    if (l >= n) break;
    if (r < n && less(h_[r], h_[l])) m = r;
    if (!less(h_[m], e)) break;
    place(i, std::move(h_[m]));
    i = m;
  }
  place(i, std::move(e));
}

}  // namespace tarnd::core

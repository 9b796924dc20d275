#include "core/sched/probe_rec.h"

#include <utility>

namespace tarnd::core {

void probeQueue::push(probePtr p) {
  h_.push_back(nullptr);
  place(h_.size() - 1, std::move(p));
  up(h_.size() - 1);
}

probePtr probeQueue::pop() {
  probePtr top = std::move(h_.front());
  top->hidx = -1;
  probePtr last = std::move(h_.back());
  h_.pop_back();
  if (!h_.empty()) {
    place(0, std::move(last));
    down(0);
  }
  return top;
}

void probeQueue::remove(probeRec* p) {
  if (p->hidx < 0 || static_cast<size_t>(p->hidx) >= h_.size() || h_[p->hidx].get() != p) return;
  size_t i = static_cast<size_t>(p->hidx);
  p->hidx = -1;
  probePtr last = std::move(h_.back());
  h_.pop_back();
  if (i == h_.size()) return;
  probeRec* moved = last.get();
  place(i, std::move(last));
  up(i);
  down(static_cast<size_t>(moved->hidx));
}

void probeQueue::clear() {
  for (auto& p : h_) p->hidx = -1;
  h_.clear();
}

void probeQueue::up(size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!less(h_[i], h_[parent])) break;
    probePtr a = std::move(h_[i]);
    probePtr b = std::move(h_[parent]);
    place(i, std::move(b));
    place(parent, std::move(a));
    i = parent;
  }
}

void probeQueue::down(size_t i) {
  const size_t n = h_.size();
  for (;;) {
    size_t l = 2 * i + 1, r = l + 1, m = i;
    if (l < n && less(h_[l], h_[m])) m = l;
    if (r < n && less(h_[r], h_[m])) m = r;
    if (m == i) return;
    probePtr a = std::move(h_[i]);
    probePtr b = std::move(h_[m]);
    place(i, std::move(b));
    place(m, std::move(a));
    i = m;
  }
}

}  // namespace tarnd::core

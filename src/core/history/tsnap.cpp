/*
 * Answers history queries from one target's snapshot by joining what its files hold with what is
 * still in memory. Raw rounds come from the files up to the oldest ring round, then from the ring,
 * under one shared cap. Rollups are first divided into parts by level, and each part later reads
 * through the snapshot's store and open buckets.
 */
#include "core/history/tsnap.h"

#include <algorithm>

namespace tarnd::core {

namespace {

// Division truncates toward zero, so an inexact negative quotient is lowered by one: -61 over 60
// gives -2, which makes CeilTo(61, 60) 120.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t CeilTo(int64_t v, int64_t m) { return -FloorDiv(-v, m) * m; }

}  // namespace

std::pair<std::vector<csample>, bool> tsnap::rounds(int64_t from, int64_t to) const {
  std::vector<csample> out;
  bool capped = false;
  if (persistent() && (ringFrom == 0 || from < ringFrom)) {
    // Stopping at the ring's oldest round keeps a round held in both places from being returned
    // twice.
    int64_t end = (ringFrom == 0 || ringFrom >= to) ? to : ringFrom;
    size_t keep = ring.size() < kMaxWindowRounds ? kMaxWindowRounds - ring.size() : 0;
    // A circular buffer of the newest `keep` rounds read.
    size_t next = 0;
    store->readRaw(from, end, [&](const csample& cs) {
      if (keep == 0) {
        capped = true;
        return false;
      }
      if (out.size() < keep) {
        out.push_back(cs);
      } else {
        out[next] = cs;
        next = (next + 1) % keep;
        capped = true;
      }
      return true;
    });
    // After wrapping, `next` is the oldest entry: with keep 3 and five rounds read, the buffer
    // holds 4, 5, 3 and next is 2.
    std::rotate(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(next), out.end());
  }
  size_t skip = 0;
  if (ring.size() > kMaxWindowRounds) {
    skip = ring.size() - kMaxWindowRounds;
    capped = true;
  }
  const size_t at = out.size();
  out.resize(at + ring.size() - skip);
  size_t k = at;
  ring.forEachFrom(skip, [&](const csample& cs) { out[k++] = cs; });
  return {std::move(out), capped};
}

const ringWindow* tsnap::ringRounds(int64_t from) const {
  if (persistent() && (ringFrom == 0 || from < ringFrom)) return nullptr;
  if (ring.size() > kMaxWindowRounds) return nullptr;
  return &ring;
}

std::vector<rollupPart> tsnap::rollupParts(int64_t from, int64_t to) const {
  std::vector<rollupPart> out;
  if (!persistent()) return out;
  int64_t end = FloorDiv(to, 1000);
  int64_t fromSec = FloorDiv(from, 1000);
  for (int l = 0; l < kAggLevels; ++l) {
    int64_t oldest = store->oldestAgg(l);
    if (oldest == 0) continue;
    int64_t start = std::max(oldest, CeilTo(fromSec, kAggResolution[l]));
    if (start < end) {
      out.insert(out.begin(), rollupPart(this, l, start, end));
      // Coarser levels may fill only the time before this part, so stretches never overlap.
      end = start;
    }
  }
  return out;
}

int64_t tsnap::rollupBoundary(int64_t ms) const {
  if (!persistent()) return 0;
  for (int l = 0; l < kAggLevels; ++l) {
    int64_t oldest = store->oldestAgg(l);
    if (oldest != 0 && oldest * 1000 <= ms) return CeilTo(ms, kAggResolution[l] * 1000);
  }
  return 0;
}

void rollupPart::read(const std::function<bool(const aggRecord&)>& fn) const {
  bool stopped = false;
  int64_t last = INT64_MIN;
  if (snap_->store) {
    snap_->store->readAgg(level_, from_, to_, [&](const aggRecord& rec) {
      last = rec.start;
      if (!fn(rec)) stopped = true;
      return !stopped;
    });
  }
  if (stopped) return;
  const auto& p = snap_->partial[level_];
  // A bucket already read from the files is not newer than `last`, so it isn't handed over again.
  if (p && p->start >= from_ && p->start < to_ && p->start > last) fn(*p);
}

}  // namespace tarnd::core

#include "core/history/ring.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/history/sample_codec.h"

namespace tarnd::core {
namespace {

// Block sizes: a new block takes a quarter of what the ring already holds,
// within these bounds, so a young ring stays small and an old one needs few
// blocks; the unused tail of the newest block stays a fraction of the whole.
constexpr size_t kMinBlockBytes = 512;
constexpr size_t kMaxBlockBytes = 32 * 1024;

void AddDest(hopTotals& t, uint32_t kind, uint32_t rtt) {
  if (kind == 0) return;
  ++t.count;
  if (kind == 1) {
    ++t.lost;
  } else {
    ++t.answered;
    t.sumUs += rtt;
  }
}

void RemoveDest(hopTotals& t, uint32_t kind, uint32_t rtt) {
  if (kind == 0) return;
  --t.count;
  if (kind == 1) {
    --t.lost;
  } else {
    --t.answered;
    t.sumUs -= rtt;
  }
}

}  // namespace

void ring::push(const csample& cs) {
  std::vector<uint8_t>& enc = EncodeScratch();
  // Times are stored in the index: the encoding's own is relative to the
  // round itself (one byte).
  encodeSample(enc, cs, cs.t);
  slot s;
  s.t = cs.t;
  if (const chop* h = cs.dstHop()) {
    s.pos = (h->lost() ? kDestLost : kDestAnswered) << 30;
    s.dstRtt = h->lost() ? 0 : h->rtt;
  }
  AddDest(destTot_, s.dest(), s.dstRtt);
  const size_t limit = static_cast<size_t>(std::max(maxN_, 1));
  if (n_ == limit) dropOldest();
  if (n_ == idx_.size()) {
    std::vector<slot> next(grownCapacity(limit, cs.t));
    for (size_t i = 0; i < n_; ++i) next[i] = entry(i);
    idx_ = std::move(next);
    head_ = 0;
  }
  s.pos |= appendBytes(enc);
  idx_[(head_ + n_) % idx_.size()] = s;
  ++n_;
  trimByAge(s.t);
}

size_t ring::grownCapacity(size_t limit, int64_t newestT) const {
  const size_t doubled = std::min(limit, 2 * idx_.size() + 16);
  // A ring bounded by its span holds about as many rounds as arrive over
  // that span. Once its rate shows, it grows to that many (and a little
  // room) instead of doubling past it, which would leave up to half of a
  // full ring's index unused for good (a sixth of what a target held at
  // 2.5 s). Should rounds come faster later, it grows again.
  if (maxMs_ <= 0 || n_ < 16) return doubled;
  const int64_t seen = newestT - entry(0).t;
  if (seen <= 0 || seen >= maxMs_) return doubled;
  const double perMs = static_cast<double>(n_) / static_cast<double>(seen);
  const double need = perMs * static_cast<double>(maxMs_) * 1.05 + 16;
  if (need >= static_cast<double>(doubled)) return doubled;
  return std::max(n_ + 16, static_cast<size_t>(need));
}

uint32_t ring::appendBytes(const std::vector<uint8_t>& enc) {
  const size_t len = enc.size();
  if (blocks_.empty() || blocks_.back().cap - blocks_.back().used < len) {
    size_t cap = std::clamp(blockBytes_ / 4, kMinBlockBytes, kMaxBlockBytes);
    cap = std::max(cap, len);
    block b;
    b.bytes.reset(new uint8_t[cap]);
    b.cap = static_cast<uint32_t>(cap);
    b.firstSeq = headSeq_ + n_;
    blocks_.push_back(std::move(b));
    blockBytes_ += cap;
  }
  block& b = blocks_.back();
  const uint32_t at = b.used;
  std::memcpy(b.bytes.get() + at, enc.data(), len);
  b.used += static_cast<uint32_t>(len);
  return at;
}

void ring::dropOldest() {
  if (destLo_ > 0) {
    --destLo_;
  } else {
    const slot& s = entry(0);
    RemoveDest(destTot_, s.dest(), s.dstRtt);
  }
  head_ = (head_ + 1) % idx_.size();
  --n_;
  ++headSeq_;
  // A block goes once the oldest held round lies past it.
  size_t gone = 0;
  while (gone + 1 < blocks_.size() && blocks_[gone + 1].firstSeq <= headSeq_) ++gone;
  if (n_ == 0) gone = blocks_.size();
  if (gone == 0) return;
  for (size_t i = 0; i < gone; ++i) blockBytes_ -= blocks_[i].cap;
  blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<ptrdiff_t>(gone));
}

void ring::trimByAge(int64_t newestT) {
  if (maxMs_ <= 0) return;
  while (n_ >= 2 && newestT - entry(0).t > maxMs_) dropOldest();
}

size_t ring::lowerBound(int64_t from) const {
  size_t lo = 0, hi = n_;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (entry(mid).t < from) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

size_t ring::blockIndexOf(uint64_t seq) const {
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), seq,
                             [](uint64_t v, const block& b) { return v < b.firstSeq; });
  return static_cast<size_t>(it - blocks_.begin()) - 1;
}

void ring::decodeRound(const slot& s, const uint8_t* bytes, csample& out) {
  // The ring wrote these bytes itself and kept them since: they are read
  // without the checks that bytes from files need. The round's time is the
  // base of its own encoding.
  decodeOwnSampleInto(bytes, s.t, out);
}

ringWindow ring::window(int64_t from, int64_t to) const {
  ringWindow w;
  const size_t lo = lowerBound(from);
  const size_t hi = std::max(lo, lowerBound(to));
  if (hi == lo) return w;
  // Each block's rounds in the window lie in one run of its bytes: the
  // first block's from the window's first round, the last block's up to the
  // round after the window (when that one shares it). Bytes of rounds
  // dropped from the end (dropFrom) may sit inside a run; they are copied
  // along and never read.
  const size_t first = blockIndexOf(headSeq_ + lo);
  const size_t last = blockIndexOf(headSeq_ + hi - 1);
  const bool endsInLast = hi < n_ && blockIndexOf(headSeq_ + hi) == last;
  auto run = [&](size_t b) -> std::pair<uint32_t, uint32_t> {
    return {b == first ? entry(lo).offset() : 0,
            b == last && endsInLast ? entry(hi).offset() : blocks_[b].used};
  };
  size_t total = 0;
  for (size_t b = first; b <= last; ++b) total += run(b).second - run(b).first;
  w.bytes_.reserve(total);
  std::vector<int64_t> shift(last - first + 1);  // copy offset − block offset
  for (size_t b = first; b <= last; ++b) {
    const auto [begin, end] = run(b);
    shift[b - first] = static_cast<int64_t>(w.bytes_.size()) - begin;
    const uint8_t* src = blocks_[b].bytes.get();
    w.bytes_.insert(w.bytes_.end(), src + begin, src + end);
  }
  w.idx_.reserve(hi - lo);
  walk(lo, hi, [&](const slot& s, size_t b) {
    w.idx_.push_back({s.t, static_cast<uint32_t>(s.offset() + shift[b - first])});
  });
  return w;
}

void ringWindow::decodeAt(size_t i, csample& out) const {
  // The ring's bytes, copied: as trusted as where they came from.
  decodeOwnSampleInto(bytes_.data() + idx_[i].offset, idx_[i].t, out);
}

hopTotals ring::destIn(int64_t from, int64_t to) const {
  while (destLo_ < n_ && entry(destLo_).t < from) {
    const slot& s = entry(destLo_++);
    RemoveDest(destTot_, s.dest(), s.dstRtt);
  }
  while (destLo_ > 0 && entry(destLo_ - 1).t >= from) {
    const slot& s = entry(--destLo_);
    AddDest(destTot_, s.dest(), s.dstRtt);
  }
  hopTotals out = destTot_;
  // Rounds stamped at or after the end (a clock that went back) are rare:
  // they are taken out of a copy.
  size_t end = n_;
  while (end > destLo_ && entry(end - 1).t >= to) {
    const slot& s = entry(--end);
    RemoveDest(out, s.dest(), s.dstRtt);
  }
  out.curUs = -1;
  for (size_t i = end; i > destLo_; --i) {
    const slot& s = entry(i - 1);
    if (s.dest() != kNoDest) {
      out.curUs = s.dest() == kDestLost ? int64_t{-1} : int64_t{s.dstRtt};
      break;
    }
  }
  return out;
}

void ring::dropFrom(int64_t from) {
  const size_t keep = lowerBound(from);
  if (keep == 0) {
    clear();
    return;
  }
  while (n_ > keep) {
    const slot& s = entry(n_ - 1);
    if (n_ - 1 >= destLo_) RemoveDest(destTot_, s.dest(), s.dstRtt);
    --n_;
  }
  destLo_ = std::min(destLo_, n_);
  // Blocks holding only dropped rounds go; the dropped bytes at the end of
  // the newest kept block stay unused (a rare path).
  const uint64_t endSeq = headSeq_ + n_;
  while (blocks_.back().firstSeq >= endSeq) {
    blockBytes_ -= blocks_.back().cap;
    blocks_.pop_back();
  }
}

size_t ring::heldBytes() const {
  return blockBytes_ + idx_.capacity() * sizeof(slot) + blocks_.capacity() * sizeof(block);
}

void ring::clear() {
  idx_.clear();
  idx_.shrink_to_fit();
  blocks_.clear();
  blocks_.shrink_to_fit();
  blockBytes_ = 0;
  head_ = 0;
  n_ = 0;
  headSeq_ = 0;
  destLo_ = 0;
  destTot_ = hopTotals{};
}

}  // namespace tarnd::core

#include "core/history/ring.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "core/history/sample_codec.h"

namespace tarnd::core {
namespace {

// Room for the first block of a ring; later ones start at what the block
// before them took, and every block gives back its unused tail once full.
constexpr size_t kFirstBlockBytes = 256;

void AddDest(hopTotals& t, const chop* h) {
  if (h == nullptr) return;
  ++t.count;
  if (h->lost()) {
    ++t.lost;
  } else {
    ++t.answered;
    t.sumUs += h->rtt;
  }
}

void RemoveDest(hopTotals& t, const chop* h) {
  if (h == nullptr) return;
  --t.count;
  if (h->lost()) {
    --t.lost;
  } else {
    --t.answered;
    t.sumUs -= h->rtt;
  }
}

// cs as the day files give it back: the rounds a ring holds read back so,
// and every field of them can be written as a change from the last.
const csample& AsStored(const csample& cs) {
  thread_local csample out;
  std::vector<uint8_t>& enc = EncodeScratch();
  encodeSample(enc, cs, cs.t);
  decodeOwnSampleInto(enc.data(), cs.t, out);
  return out;
}

}  // namespace

void ring::push(const csample& in) {
  const csample& cs = AsStored(in);
  const size_t limit = static_cast<size_t>(std::max(maxN_, 1));
  if (n_ == limit) dropOldest();
  append(cs);
  const uint64_t seq = headSeq_ + n_;
  ++n_;
  if (n_ == 1) {
    headClock_ = lastClock_;
    headNext_ = blocks_.front().used;
  }
  if (const chop* h = cs.dstHop()) {
    destSeq_ = seq;
    destKnown_ = true;
    destLost_ = h->lost();
    destRtt_ = h->rtt;
  }
  if (destValid_) AddDest(destTot_, cs.dstHop());
  last_ = cs;
  trimByAge(cs.t);
}

void ring::append(const csample& cs) {
  const uint64_t seq = headSeq_ + n_;
  const bool fresh = blocks_.empty() || seq - firstSeqOf(blocks_.size() - 1) >= kRingBlockRounds;
  static const csample kEmpty;
  if (fresh) lastClock_ = BlockClock(cs.t);
  std::vector<uint8_t>& enc = EncodeScratch();
  EncodeRingRound(enc, fresh ? kEmpty : last_, cs, lastClock_);
  if (fresh) {
    size_t cap = kFirstBlockBytes;
    if (!blocks_.empty()) {
      // The full block gives back its unused tail.
      block& full = blocks_.back();
      resize(full, full.used);
      cap = full.used + full.used / 8;
    }
    if (blocks_.empty()) blocksSeq_ = seq;
    block b;
    b.firstT = cs.t;
    // The index grows by a quarter: a full ring holds as many blocks for
    // good, and doubling would leave up to half of it unused.
    if (blocks_.size() == blocks_.capacity()) blocks_.reserve(blocks_.size() + blocks_.size() / 4 + 4);
    blocks_.push_back(std::move(b));
    resize(blocks_.back(), std::max(cap, enc.size()));
  }
  block& b = blocks_.back();
  if (b.cap - b.used < enc.size()) resize(b, std::max<size_t>(b.cap + b.cap / 2, b.used + enc.size()));
  std::memcpy(b.bytes.get() + b.used, enc.data(), enc.size());
  b.used += static_cast<uint32_t>(enc.size());
}

void ring::resize(block& b, size_t cap) {
  void* p = std::realloc(b.bytes.get(), cap);
  if (p == nullptr) throw std::bad_alloc();
  (void)b.bytes.release();  // moved, or the same
  b.bytes.reset(static_cast<uint8_t*>(p));
  blockBytes_ = blockBytes_ - b.cap + cap;
  b.cap = static_cast<uint32_t>(cap);
}

void ring::dropOldest() {
  if (destValid_) {
    if (destLo_ > 0) {
      --destLo_;
    } else {
      readNext(destAt_, destRound_);
      RemoveDest(destTot_, destRound_.dstHop());
    }
  }
  --n_;
  ++headSeq_;
  if (n_ == 0) {
    clear();
    return;
  }
  if (blocks_.size() > 1 && firstSeqOf(1) == headSeq_) {
    blockBytes_ -= blocks_.front().cap;
    blocks_.erase(blocks_.begin());
    blocksSeq_ += kRingBlockRounds;
    if (destAt_.block == 0) {
      destAt_.next = 0;  // at the end of the block that went: the next one's start
    } else {
      --destAt_.block;
    }
    headClock_ = BlockClock(blocks_.front().firstT);
    headNext_ = 0;
  }
  const uint8_t* base = blocks_.front().bytes.get();
  headNext_ = static_cast<uint32_t>(SkipRingRound(base + headNext_, headClock_) - base);
}

void ring::trimByAge(int64_t newestT) {
  if (maxMs_ <= 0) return;
  while (n_ >= 2 && newestT - headClock_.t > maxMs_) dropOldest();
}

size_t ring::lowerBound(int64_t from) const {
  if (n_ == 0 || from <= headClock_.t) return 0;
  if (from > last_.t) return n_;
  // The last block whose first round is before `from`; the answer lies in
  // it or is the next block's first round.
  auto it = std::lower_bound(blocks_.begin(), blocks_.end(), from,
                             [](const block& b, int64_t v) { return b.firstT < v; });
  // Not the first, as from > headClock_.t >= blocks_[0].firstT while
  // rounds come in time order; should one not, this stays in bounds.
  const size_t b = it == blocks_.begin() ? 0 : static_cast<size_t>(it - blocks_.begin()) - 1;
  const uint64_t end = b + 1 < blocks_.size() ? firstSeqOf(b + 1) : headSeq_ + n_;
  ringClock clock = BlockClock(blocks_[b].firstT);
  const uint8_t* p = blocks_[b].bytes.get();
  uint64_t seq = firstSeqOf(b);
  for (; seq < end; ++seq) {
    p = SkipRingRound(p, clock);
    if (clock.t >= from && seq >= headSeq_) break;
  }
  return static_cast<size_t>(seq - headSeq_);
}

ring::reader ring::readerAt(uint64_t seq, csample& round) const {
  reader r;
  r.block = blockIndexOf(seq);
  r.seq = firstSeqOf(r.block);
  while (r.seq < seq) readNext(r, round);
  return r;
}

void ring::readNext(reader& r, csample& round) const {
  if (r.block + 1 < blocks_.size() && r.seq == firstSeqOf(r.block + 1)) {
    ++r.block;
    r.next = 0;
  }
  const block& b = blocks_[r.block];
  if (r.next == 0) {
    ResetRingRound(round);
    r.clock = BlockClock(b.firstT);
  }
  const uint8_t* base = b.bytes.get();
  r.next = static_cast<uint32_t>(DecodeRingRound(base + r.next, r.clock, round) - base);
  ++r.seq;
}

ringWindow ring::window(int64_t from, int64_t to) const {
  ringWindow w;
  const size_t lo = lowerBound(from);
  const size_t hi = std::max(lo, lowerBound(to));
  if (hi == lo) return w;
  // The window's first block is copied from its start, which the first
  // round's decoding needs; its last up to the end of its last round.
  const uint64_t loSeq = headSeq_ + lo, hiSeq = headSeq_ + hi;
  const size_t first = blockIndexOf(loSeq);
  const size_t last = blockIndexOf(hiSeq - 1);
  w.idx_.reserve(hi - lo);
  w.blocks_.reserve(last - first + 1);
  for (size_t b = first; b <= last; ++b) {
    const block& src = blocks_[b];
    const uint32_t k = static_cast<uint32_t>(b - first);
    ringClock clock = BlockClock(src.firstT);
    const uint8_t* p = src.bytes.get();
    const uint64_t firstSeq = firstSeqOf(b);
    const uint64_t end = std::min(hiSeq, b + 1 < blocks_.size() ? firstSeqOf(b + 1) : hiSeq);
    for (uint64_t seq = firstSeq; seq < end; ++seq) {
      p = SkipRingRound(p, clock);
      if (seq >= loSeq) w.idx_.push_back({clock.t, k, static_cast<uint32_t>(seq - firstSeq)});
    }
    w.blocks_.push_back({static_cast<uint32_t>(w.bytes_.size()), src.firstT});
    w.bytes_.insert(w.bytes_.end(), static_cast<const uint8_t*>(src.bytes.get()), p);
  }
  return w;
}

const uint8_t* ringWindow::startBlock(const entry& e, ringClock& clock, csample& out) const {
  // The ring's bytes, copied: as trusted as where they came from.
  const blockStart& b = blocks_[e.block];
  const uint8_t* p = bytes_.data() + b.offset;
  clock = BlockClock(b.firstT);
  ResetRingRound(out);
  for (uint32_t k = 0; k < e.skip; ++k) p = DecodeRingRound(p, clock, out);
  return p;
}

void ringWindow::decodeAt(size_t i, csample& out) const {
  ringClock clock;
  DecodeRingRound(startBlock(idx_[i], clock, out), clock, out);
}

void ring::restartDest(size_t lo) const {
  destTot_ = hopTotals{};
  walk(lo, n_, [&](const csample& cs) { AddDest(destTot_, cs.dstHop()); });
  destLo_ = lo;
  if (n_ == 0) {
    destAt_ = reader{};
    destAt_.seq = headSeq_;
  } else {
    destAt_ = readerAt(headSeq_ + lo, destRound_);
  }
  destValid_ = true;
}

hopTotals ring::destIn(int64_t from, int64_t to) const {
  const size_t lo = lowerBound(from);
  if (!destValid_ || lo < destLo_) restartDest(lo);
  while (destLo_ < lo) {
    readNext(destAt_, destRound_);
    RemoveDest(destTot_, destRound_.dstHop());
    ++destLo_;
  }
  hopTotals out = destTot_;
  out.curUs = -1;
  // Rounds stamped at or after the end (a clock that went back) are rare:
  // they are taken out of a copy.
  const size_t end = n_ > 0 && last_.t >= to ? std::max(destLo_, lowerBound(to)) : n_;
  if (end == n_ && destKnown_) {
    if (n_ > 0 && destSeq_ >= headSeq_ + destLo_) out.curUs = destLost_ ? -1 : int64_t{destRtt_};
    return out;
  }
  walk(destLo_, n_, [&, i = destLo_](const csample& cs) mutable {
    const chop* h = cs.dstHop();
    if (i++ >= end) {
      RemoveDest(out, h);
    } else if (h != nullptr) {
      out.curUs = h->lost() ? int64_t{-1} : int64_t{h->rtt};
    }
  });
  return out;
}

void ring::dropFrom(int64_t from) {
  const size_t keep = lowerBound(from);
  if (keep == 0) {
    clear();
    return;
  }
  if (keep == n_) return;
  n_ = keep;
  const uint64_t endSeq = headSeq_ + n_;
  while (firstSeqOf(blocks_.size() - 1) >= endSeq) {
    blockBytes_ -= blocks_.back().cap;
    blocks_.pop_back();
  }
  // The newest kept block ends after its newest kept round, which the next
  // round is written against.
  reader r = readerAt(endSeq, last_);
  lastClock_ = r.clock;
  blocks_.back().used = r.next;
  destValid_ = false;
  destKnown_ = false;
}

size_t ring::heldBytes() const { return blockBytes_ + blocks_.capacity() * sizeof(block); }

void ring::clear() {
  blocks_.clear();
  blocks_.shrink_to_fit();
  blocksSeq_ = 0;
  blockBytes_ = 0;
  n_ = 0;
  headSeq_ = 0;
  ResetRingRound(last_);
  lastClock_ = ringClock{};
  headClock_ = ringClock{};
  headNext_ = 0;
  destKnown_ = false;
  destValid_ = true;
  destLo_ = 0;
  destTot_ = hopTotals{};
  destAt_ = reader{};
}

}  // namespace tarnd::core

// ring: the recent rounds of one target, oldest first, bounded by a round
// count and a time span. Each round is stored once, packed in the ring's
// own dense form (ring_codec.h: what changed since the round before it) in
// blocks of up to kRingBlockRounds rounds, behind a small index of one
// entry per block. A held round reads back as the day files give it back
// (sample_codec.h): lost hops without an rtt, only valid addresses.
//
// Not thread-safe, not even its const methods (destIn moves a cursor): its
// owner (the engine, under its lock) serialises calls. Readers decode rounds
// one at a time into a reused value (forEach, forNewest), copy a window
// still packed to decode it later, after the lock (window), or keep
// running destination totals (destIn).
#pragma once

#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "core/history/ring_codec.h"
#include "core/history/sample.h"
#include "core/stats/hop_totals.h"

namespace tarnd::core {

// Sizes of the ring of a target that also keeps its rounds on disk, and of a
// memory-only one, whose ring is its whole history.
inline constexpr int kRingPersistentMaxN = 20'000;
inline constexpr int64_t kRingPersistentMaxMs = 7'200'000;
inline constexpr int kRingMemoryMaxN = 100'000;
inline constexpr int64_t kRingMemoryMaxMs = 86'400'000;

// ringWindow: some consecutive rounds of a ring, copied as the ring packs
// them (the blocks they lie in) and decoded only when read. Taking one
// costs a few memcpy's and a step over the rounds' times, no allocation per
// round, so that it fits under the lock that guards the ring; reading it
// needs no lock. It never changes once taken, and its const methods may run
// on several threads at once.
class ringWindow {
 public:
  size_t size() const { return idx_.size(); }
  bool empty() const { return idx_.empty(); }
  // Round time (Unix ms) of the i-th round, oldest first; i < size().
  int64_t timeAt(size_t i) const { return idx_[i].t; }
  // Decodes the i-th round into `out`, reusing its storage; i < size().
  // Decodes the rounds before it in its block too: to read many, use
  // forEach or forEachFrom.
  void decodeAt(size_t i, csample& out) const;
  // Calls fn(const csample&) for every round from the first-th on, oldest
  // first, each decoded into one value reused for the whole call: fn must
  // copy what it keeps.
  template <typename Fn>
  void forEachFrom(size_t first, Fn&& fn) const {
    csample scratch;
    ringClock clock;
    const uint8_t* p = nullptr;
    for (size_t i = first; i < idx_.size(); ++i) {
      if (i == first || idx_[i].skip == 0) p = startBlock(idx_[i], clock, scratch);
      p = DecodeRingRound(p, clock, scratch);
      fn(static_cast<const csample&>(scratch));
    }
  }
  template <typename Fn>
  void forEach(Fn&& fn) const {
    forEachFrom(0, fn);
  }

 private:
  friend class ring;
  struct blockStart {
    uint32_t offset = 0;  // where the block's first round starts in bytes_
    int64_t firstT = 0;
  };
  struct entry {
    int64_t t = 0;
    uint32_t block = 0;  // index into blocks_
    uint32_t skip = 0;   // rounds before this one in its block
  };
  // Decodes the rounds before e in its block into out; returns where e's
  // encoding starts.
  const uint8_t* startBlock(const entry& e, ringClock& clock, csample& out) const;
  std::vector<entry> idx_;
  std::vector<blockStart> blocks_;
  std::vector<uint8_t> bytes_;
};

class ring {
 public:
  ring() = default;
  // maxMs <= 0: no span limit.
  ring(int maxN, int64_t maxMs) : maxN_(maxN), maxMs_(maxMs) {}
  // The ring for a target with (persistent) or without a store on disk.
  static ring forStore(bool persistent) {
    return persistent ? ring(kRingPersistentMaxN, kRingPersistentMaxMs)
                      : ring(kRingMemoryMaxN, kRingMemoryMaxMs);
  }

  // Adds the newest round (rounds arrive in time order); drops the oldest
  // when full and those older than the span allows.
  void push(const csample& cs);
  // A packed copy of every held round with from <= t < to (Unix ms).
  ringWindow window(int64_t from, int64_t to) const;
  // Calls fn(const csample&) for every held round with from <= t < to,
  // oldest first. The round is decoded into one value reused for the whole
  // call: fn must copy what it keeps.
  template <typename Fn>
  void forEach(int64_t from, int64_t to, Fn&& fn) const {
    walk(lowerBound(from), lowerBound(to), fn);
  }
  // As forEach, over the newest n held rounds (all when fewer), oldest first.
  template <typename Fn>
  void forNewest(size_t n, Fn&& fn) const {
    walk(n < n_ ? n_ - n : 0, n_, fn);
  }
  // The totals of the destination entries (csample::dstHop) of the held
  // rounds with from <= t < to; curUs is that of the newest of them. The
  // start is kept between calls: a window that slides with the clock costs
  // only the rounds that entered or left it since the last call.
  hopTotals destIn(int64_t from, int64_t to) const;
  // Drops the first held round with t >= from and every newer one (a clock
  // that went back).
  void dropFrom(int64_t from);
  size_t len() const { return n_; }
  // Heap bytes held: the blocks and the block index.
  size_t heldBytes() const;
  void clear();
  // Times (Unix ms) of the oldest and newest held rounds; nullopt when empty.
  std::optional<int64_t> oldestTime() const {
    return n_ ? std::optional<int64_t>(headClock_.t) : std::nullopt;
  }
  std::optional<int64_t> newestTime() const {
    return n_ ? std::optional<int64_t>(last_.t) : std::nullopt;
  }

 private:
  struct freeBytes {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  // Up to kRingBlockRounds encoded rounds, back to back, in push order.
  struct block {
    std::unique_ptr<uint8_t, freeBytes> bytes;
    uint32_t used = 0;
    uint32_t cap = 0;
    int64_t firstT = 0;  // time of its first round
  };
  // Reads the rounds of one block in order from its first, at any pace.
  struct reader {
    size_t block = 0;     // index in blocks_
    uint32_t next = 0;    // where the next round starts; 0: at the first
    uint64_t seq = 0;     // sequence number of the next round
    ringClock clock;      // of the last round read
  };

  // Position of the first held round with t >= from (held rounds are in
  // time order).
  size_t lowerBound(int64_t from) const;
  // Index (in blocks_) of the block holding the round with sequence number
  // seq.
  size_t blockIndexOf(uint64_t seq) const {
    return static_cast<size_t>((seq - blocksSeq_) / kRingBlockRounds);
  }
  // Sequence number of the first round of blocks_[b]: every block but the
  // newest holds kRingBlockRounds rounds.
  uint64_t firstSeqOf(size_t b) const { return blocksSeq_ + b * kRingBlockRounds; }
  // A reader at the round with sequence number seq (a held one, or the one
  // after the newest), with the rounds before it in its block decoded into
  // `round`.
  reader readerAt(uint64_t seq, csample& round) const;
  // Decodes the next round of r into `round` (which holds the one before);
  // moves on to the next block when r's is done.
  void readNext(reader& r, csample& round) const;
  // Calls fn(const csample&) for the rounds at positions lo … hi - 1 in
  // order, each decoded into one reused value.
  template <typename Fn>
  void walk(size_t lo, size_t hi, Fn&& fn) const {
    if (lo >= hi) return;
    csample scratch;
    reader r = readerAt(headSeq_ + lo, scratch);
    for (size_t i = lo; i < hi; ++i) {
      readNext(r, scratch);
      fn(static_cast<const csample&>(scratch));
    }
  }
  // Adds the encoding of round cs to the newest block, or to a new one when
  // that is full.
  void append(const csample& cs);
  // Gives block b room for cap bytes (cap >= b.used, and > 0), keeping its
  // rounds.
  void resize(block& b, size_t cap);
  void trimByAge(int64_t newestT);
  // Drops the oldest round (it must exist) and the block it leaves empty.
  void dropOldest();
  // Sets the running destination totals to those of the rounds from
  // position lo on.
  void restartDest(size_t lo) const;

  // Oldest first; the rounds before headSeq_ in the first are no longer held.
  std::vector<block> blocks_;
  uint64_t blocksSeq_ = 0;     // sequence number of blocks_[0]'s first round
  size_t blockBytes_ = 0;      // sum of blocks_[*].cap
  size_t n_ = 0;
  uint64_t headSeq_ = 0;  // sequence number of the oldest held round
  int maxN_ = kRingPersistentMaxN;
  int64_t maxMs_ = kRingPersistentMaxMs;
  csample last_;         // the newest round: the one the next is written against
  ringClock lastClock_;  // its clock
  // The oldest held round's time (headClock_.t), and where the round after
  // it starts in the first block.
  ringClock headClock_;
  uint32_t headNext_ = 0;
  // The newest round with a destination entry: its sequence number and
  // entry. destKnown_ is false when it is unknown (after dropFrom) until
  // the next round with an entry.
  uint64_t destSeq_ = 0;
  bool destKnown_ = false;
  bool destLost_ = false;
  uint32_t destRtt_ = 0;
  // Destination totals of the rounds at positions destLo_ … n_ - 1, and a
  // reader at the round at destLo_ with the rounds before it in its block
  // in destRound_. destValid_ is false when they must be recomputed.
  mutable bool destValid_ = true;
  mutable size_t destLo_ = 0;
  mutable hopTotals destTot_;
  mutable reader destAt_;
  mutable csample destRound_;
};

}  // namespace tarnd::core

// ring: the recent rounds of one target, oldest first, bounded by a round
// count and a time span. Each round is stored once, packed: its byte form
// (sample_codec.h, the day files' encoding) sits in large blocks shared by
// many rounds, next to a small index of times and destination figures. A
// held round therefore reads back as the day files give it back: lost hops
// without an rtt, only valid addresses.
//
// Not thread-safe, not even its const methods (destIn moves a cursor): its
// owner (the engine, under its lock) serialises calls. Readers decode rounds
// one at a time into a reused value (forEach, forNewest), copy a window
// still packed to decode it later, after the lock (window), or read the
// index alone (destIn).
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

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
// them (their times and their bytes) and decoded only when read. Taking one
// costs a few memcpy's and no allocation per round, so that it fits under
// the lock that guards the ring; reading it needs no lock. It never changes
// once taken, and its const methods may run on several threads at once.
class ringWindow {
 public:
  size_t size() const { return idx_.size(); }
  bool empty() const { return idx_.empty(); }
  // Round time (Unix ms) of the i-th round, oldest first; i < size().
  int64_t timeAt(size_t i) const { return idx_[i].t; }
  // Decodes the i-th round into `out`, reusing its storage; i < size().
  void decodeAt(size_t i, csample& out) const;
  // Calls fn(const csample&) for every round, oldest first, each decoded
  // into one value reused for the whole call: fn must copy what it keeps.
  template <typename Fn>
  void forEach(Fn&& fn) const {
    csample scratch;
    for (size_t i = 0; i < idx_.size(); ++i) {
      decodeAt(i, scratch);
      fn(static_cast<const csample&>(scratch));
    }
  }

 private:
  friend class ring;
  struct entry {
    int64_t t = 0;
    uint32_t offset = 0;  // where the round's bytes start in bytes_
  };
  std::vector<entry> idx_;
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
    csample scratch;
    walk(lowerBound(from), lowerBound(to), [&](const slot& s, size_t b) {
      decodeRound(s, bytesOf(s, b), scratch);
      fn(static_cast<const csample&>(scratch));
    });
  }
  // As forEach, over the newest n held rounds (all when fewer), oldest first.
  template <typename Fn>
  void forNewest(size_t n, Fn&& fn) const {
    csample scratch;
    walk(n < n_ ? n_ - n : 0, n_, [&](const slot& s, size_t b) {
      decodeRound(s, bytesOf(s, b), scratch);
      fn(static_cast<const csample&>(scratch));
    });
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
  // Index slots allocated: grows geometrically up to the round limit, or
  // to what the span needs at the rate rounds arrive, when that is less.
  size_t capacity() const { return idx_.size(); }
  // Heap bytes held: the blocks, the index and the block list.
  size_t heldBytes() const;
  void clear();
  // Times (Unix ms) of the oldest and newest held rounds; nullopt when empty.
  std::optional<int64_t> oldestTime() const {
    return n_ ? std::optional<int64_t>(entry(0).t) : std::nullopt;
  }
  std::optional<int64_t> newestTime() const {
    return n_ ? std::optional<int64_t>(entry(n_ - 1).t) : std::nullopt;
  }

 private:
  // What the index keeps of a round's destination entry.
  enum destKind : uint32_t { kNoDest = 0, kDestLost = 1, kDestAnswered = 2 };
  // One held round: its time, where its bytes start in its block (the low
  // 30 bits of `pos`) and its destination entry (the top 2 bits: destKind;
  // dstRtt: µs when answered).
  struct slot {
    int64_t t = 0;
    uint32_t pos = 0;
    uint32_t dstRtt = 0;
    uint32_t offset() const { return pos & kOffsetMask; }
    destKind dest() const { return static_cast<destKind>(pos >> 30); }
  };
  static constexpr uint32_t kOffsetMask = (1u << 30) - 1;
  // Encoded rounds, back to back, in push order. Rounds never span blocks.
  struct block {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t cap = 0;
    uint32_t used = 0;
    uint64_t firstSeq = 0;  // sequence number of its first round
  };

  const slot& entry(size_t i) const { return idx_[(head_ + i) % idx_.size()]; }
  // Position of the first held round with t >= from (held rounds are in
  // time order).
  size_t lowerBound(int64_t from) const;
  // Index (in blocks_) of the block holding the round with sequence number
  // seq.
  size_t blockIndexOf(uint64_t seq) const;
  // Calls fn(const slot&, size_t block) for the rounds at positions
  // lo … hi - 1 in order; `block` indexes blocks_, the block holding the
  // round's bytes. The index and the blocks are stepped through: only the
  // first round is located from scratch.
  template <typename Fn>
  void walk(size_t lo, size_t hi, Fn&& fn) const {
    if (lo >= hi) return;
    const size_t cap = idx_.size();
    size_t k = head_ + lo;
    if (k >= cap) k -= cap;
    uint64_t seq = headSeq_ + lo;
    size_t b = blockIndexOf(seq);
    // The sequence number at which the next block starts.
    uint64_t nextFirst = b + 1 < blocks_.size() ? blocks_[b + 1].firstSeq : UINT64_MAX;
    for (size_t i = lo; i < hi; ++i, ++seq) {
      while (seq >= nextFirst) {
        ++b;
        nextFirst = b + 1 < blocks_.size() ? blocks_[b + 1].firstSeq : UINT64_MAX;
      }
      const slot& s = idx_[k];
      if (++k == cap) k = 0;
      fn(s, b);
    }
  }
  // Where the encoding of the round of slot s, held in block b, starts.
  const uint8_t* bytesOf(const slot& s, size_t b) const {
    return blocks_[b].bytes.get() + s.offset();
  }
  // Decodes the round of slot s, whose encoding starts at `bytes`, into out.
  static void decodeRound(const slot& s, const uint8_t* bytes, csample& out);
  // The index size to grow to when it is full and a round at newestT
  // arrives, at most `limit`.
  size_t grownCapacity(size_t limit, int64_t newestT) const;
  // Copies an encoded round into the newest block (a new one when it does
  // not fit) and returns where it starts.
  uint32_t appendBytes(const std::vector<uint8_t>& enc);
  void trimByAge(int64_t newestT);
  // Drops the oldest round (it must exist) and the blocks left empty.
  void dropOldest();

  std::vector<slot> idx_;  // circular; n_ held from head_
  size_t head_ = 0;
  size_t n_ = 0;
  uint64_t headSeq_ = 0;        // sequence number of the oldest held round
  std::vector<block> blocks_;   // oldest first
  size_t blockBytes_ = 0;       // sum of blocks_[*].cap
  int maxN_ = kRingPersistentMaxN;
  int64_t maxMs_ = kRingPersistentMaxMs;
  // Destination totals of the rounds at positions destLo_ … n_ - 1.
  mutable size_t destLo_ = 0;
  mutable hopTotals destTot_;
};

}  // namespace tarnd::core

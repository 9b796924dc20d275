// ring_codec: the ring's own dense form of a round, for memory only (the day
// files keep sample_codec.h's). A round is written as what changed since
// the round before it in the same block: the time as the change of the
// step between rounds, the route, flags and hop layout only when they
// differ, and every answered hop's rtt as a signed varint of its change. A
// block's first round is written against an empty round, so decoding can
// start at any block and runs forward from there.
//
// Each round starts with the length of the rest, so a reader that needs
// only times (skipRingRound) steps over the other fields without decoding
// them. The bytes are read without checks: they must come from
// encodeRingRound in this process and never from outside.
#pragma once

#include <cstdint>
#include <vector>

#include "core/history/sample.h"

namespace tarnd::core {

// Rounds per block at most: a reader that starts inside a block decodes
// the rounds before it in that block.
inline constexpr uint32_t kRingBlockRounds = 32;

// The time the chain of rounds carries from one to the next: the time of
// the last round read or written and the step that led to it.
struct ringClock {
  int64_t t = 0;
  int64_t step = 0;
};

// The clock at the start of a block whose first round is at firstT.
inline ringClock BlockClock(int64_t firstT) { return ringClock{firstT, 0}; }

// Makes `out` the empty round a block's chain starts from, keeping its
// storage.
void ResetRingRound(csample& out);

// Appends the encoding of `cur` as it differs from `prev` (the round before
// it in its block, or an empty round for a block's first) and advances
// `clock` to cur. cur must be as the day files give a round back
// (sample_codec.h): a lost hop's rtt 0, only valid addresses, labels
// exactly for the hops flagged kHopMpls.
void EncodeRingRound(std::vector<uint8_t>& dst, const csample& prev, const csample& cur,
                     ringClock& clock);

// Decodes the round at p into `out`, which holds the round before it in its
// block (or the empty round), and advances `clock`; returns where the next
// round starts. Reuses the storage of `out`.
const uint8_t* DecodeRingRound(const uint8_t* p, ringClock& clock, csample& out);

// Reads only the time of the round at p into `clock`; returns where the
// next round starts.
const uint8_t* SkipRingRound(const uint8_t* p, ringClock& clock);

}  // namespace tarnd::core

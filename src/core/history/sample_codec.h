// The compact byte form of a csample inside a raw-samples frame.
//
// `base` is the Unix-millisecond start of the UTC day of the file holding the
// record: times are stored relative to it. Equal samples encode to equal
// bytes. A lost hop stores no rtt, so a late hop reads back with rtt 0.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "core/history/sample.h"

namespace tarnd::core {

// Limits enforced when decoding; larger lists fail as kErrCorruptRecord.
inline constexpr size_t kMaxSampleHops = 256;    // per hops or direct list
inline constexpr size_t kMaxMplsLabels = 16;     // per hop
inline constexpr size_t kMaxSampleAddrs = 512;   // ips entries

// Room for encoding one record (a round, a route, a rollup), emptied by
// each call and shared by every ring and store the calling thread writes
// to: one per object would hold a record's worth of room in each of
// thousands of targets. Valid until the next call on the same thread.
std::vector<uint8_t>& EncodeScratch();

// Appends the encoding of `s` to `dst`. Invalid addresses in s.ips are
// skipped, and MPLS labels beyond kMaxMplsLabels per hop are dropped, so that
// every encoding decodes.
void encodeSample(std::vector<uint8_t>& dst, const csample& s, int64_t base);

// Decodes one payload; fails with kErrCorruptRecord. Bytes after the address
// section are ignored.
[[nodiscard]] Expected<csample> decodeSample(std::span<const uint8_t> payload, int64_t base);

// As decodeSample, into `out`, reusing its storage (for bulk scans). On
// failure `out` holds partial data.
[[nodiscard]] Expected<void> decodeSampleInto(std::span<const uint8_t> payload, int64_t base,
                                              csample& out);
// As decodeSampleInto, for bytes that encodeSample wrote in this process and
// that stayed in its memory since (the ring's): nothing is checked, so it
// must never see bytes from outside (files, the network). Reuses the
// storage of `out`: the hop lists' capacity and the address map's nodes.
void decodeOwnSampleInto(const uint8_t* p, int64_t base, csample& out);

// The time of the sample encoded in `payload` without decoding the rest, so
// range scans skip records cheaply; nullopt when even that is unreadable.
// A record whose time reads may still fail to decode.
std::optional<int64_t> peekSampleTime(std::span<const uint8_t> payload, int64_t base);

}  // namespace tarnd::core

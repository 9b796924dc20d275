// Recording: an NDJSON export read back into memory (plain or gzip), so
// that the window it holds can be diagnosed without the engine that made it.
//
// ReadRecording validates what the analysis relies on and names the line of
// every fault; nothing is returned on error. A Recording is a plain value;
// Diagnose is a const, pure computation over it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"
#include "core/diagnosis/diagnose.h"
#include "core/engine/status.h"
#include "core/history/route.h"
#include "core/history/sample.h"
#include "model/records.h"

namespace tarnd::core {

// Limits of one recording.
inline constexpr size_t kMaxRecordingLine = 8u << 20;
inline constexpr uint64_t kMaxRecordingBytes = 4ull << 30;  // decompressed
inline constexpr size_t kMaxRecordingRounds = 2'000'000;

// The compact entry of one exported hop (RTT rounded to whole µs, at least 1
// when answered; kind by name; code clamped to 0 … 255).
chop chopFromModel(const model::HopSample& h);

struct Recording {
  model::Target Target;
  model::Config Config;
  NetworkInfo Network;
  IpAddr Dst;  // invalid when the header has none
  int64_t From = 0, To = 0;  // the header's window, Unix ms
  std::map<int32_t, route> routes;
  std::vector<csample> rounds;  // by time
  std::vector<model::RouteChange> Changes;
  std::vector<model::Comment> Comments;
  std::map<IpAddr, diagHopInfo> info;  // names and AS data of the route lines

  // Unix ms of the newest round; 0 when there is none.
  int64_t Newest() const { return rounds.empty() ? 0 : rounds.back().t; }
  size_t Rounds() const { return rounds.size(); }
  // The diagnosis of [from, to) (Unix ms; zero: the header's window) with
  // the named quality profile (unknown: the first).
  [[nodiscard]] Expected<model::Diagnosis> Diagnose(int64_t from, int64_t to,
                                                    std::string_view profile) const;
};

// How ReadRecording reads round lines: those in the form the export writes
// through a strict fast reader, or every one through the JSON library (the
// reference the fast reader is tested against). Both give the same result.
struct readOptions {
  bool fastRounds = true;
};

// Reads a recording from its bytes: plain NDJSON, or gzip (also several
// members) of at most kMaxRecordingBytes decompressed. Errors name the line.
[[nodiscard]] Expected<Recording> ReadRecording(std::string_view bytes, readOptions opt = {});

}  // namespace tarnd::core

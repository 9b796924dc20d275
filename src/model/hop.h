// Hop and Responder: statistics of one TTL over a set of rounds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/box.h"

namespace tarnd::model {

// Hop.Tag values (also the values of Diagnosis.HopTags).
inline constexpr std::string_view kTagOK = "ok";
inline constexpr std::string_view kTagInsufficient = "insufficient";
inline constexpr std::string_view kTagRateLimited = "rate-limited";
inline constexpr std::string_view kTagSuspect = "suspect";
inline constexpr std::string_view kTagAffected = "affected";

// Another address that answered at a hop's TTL.
struct Responder {
  std::string IP;
  double Share = 0;  // fraction 0 … 1 of the hop's answered probes, three decimals

  bool operator==(const Responder&) const = default;
};

// Statistics of one TTL. Times are milliseconds; PL is a percentage 0 … 100.
// Figures are rounded half away from zero: PL and MOS to two decimals,
// milliseconds to three (RoundHalfAway).
struct Hop {
  int64_t TTL = 0;        // for the destination, the TTL at which it answers
  std::string IP;         // the address that answered most often
  std::string Name;       // its host name
  std::string Alias;      // the user's alias (for the destination: else the target's label)
  int64_t ASN = 0;
  std::string ASName;
  int64_t Count = 0;      // probes counted
  int64_t Lost = 0;       // of them lost
  double PL = 0;          // Lost / Count × 100
  double Avg = 0;
  double Min = 0;
  double Max = 0;
  double Cur = 0;         // newest probe's RTT; −1 when it was lost; 0 when nothing counted
  double P50 = 0;         // median, nearest rank
  double P95 = 0;         // 95th percentile, nearest rank
  double Jitter = 0;      // mean absolute difference of consecutive answered RTTs
  double MOS = 0;         // 0 when nothing answered
  std::string Tag;        // the diagnosis' tag, only beside a diagnosis
  std::vector<Responder> Others;  // other addresses that answered at this TTL
  bool Dst = false;       // this entry is the destination
  bool Expired = false;   // the hop stopped answering
  Box<Hop> Direct;        // statistics of the direct pings to this hop, if any

  bool operator==(const Hop&) const = default;
};

// `value` rounded half away from zero to `decimals` decimals (0 … 9), the
// rounding of every statistical figure in a Hop.
double RoundHalfAway(double value, int decimals);

}  // namespace tarnd::model

/*
 * Supplies the default probing settings and forces arbitrary ones into range, with one shared set
 * of constants behind both. NormalizeConfig rewrites its argument in place without reporting what
 * it changed, and uses CutToChars for the name. Order counts there: the protocol is settled first,
 * because the port default and the port range check depend on it.
 */
#include "model/config.h"

#include <algorithm>

#include "model/utf8.h"

namespace tarnd::model {
namespace {

constexpr int64_t kDefaultPort = 33434;
constexpr int64_t kDefaultTCPPort = 443;
constexpr int64_t kDefaultPortEnd = 33500;
constexpr int64_t kPortRangeSpan = kDefaultPortEnd - kDefaultPort;  // 66
constexpr int64_t kMaxPort = 65535;
constexpr int64_t kDefaultTimeoutMs = 3000;
constexpr int64_t kMinTimeoutMs = 100;
constexpr int64_t kMaxTimeoutMs = 60'000;
constexpr int64_t kMaxSendDelayMs = 1000;
constexpr int64_t kDefaultSize = 56;
constexpr int64_t kMinSize = 28;
constexpr int64_t kMaxSize = 65'000;
constexpr int64_t kDefaultMaxHops = 30;
constexpr int64_t kMaxMaxHops = 64;
constexpr int64_t kDefaultWarnMs = 200;
constexpr int64_t kDefaultCritMs = 500;
constexpr double kDefaultLossScale = 30;

}  // namespace

Config DefaultConfig() {
  Config c;
  c.ID = std::string(kDefaultConfigID);
  c.Name = std::string(kDefaultConfigName);
  c.Protocol = std::string(kProtocolICMP);
  c.Port = kDefaultPort;
  c.PortEnd = kDefaultPortEnd;
  c.TimeoutMs = kDefaultTimeoutMs;
  c.Size = kDefaultSize;
  c.MaxHops = kDefaultMaxHops;
  c.WarnMs = kDefaultWarnMs;
  c.CritMs = kDefaultCritMs;
  c.LossScale = kDefaultLossScale;
  return c;
}

std::string CutToChars(std::string_view text, size_t max_chars) {
  size_t i = 0;
  size_t chars = 0;
  bool invalid = false;
  while (i < text.size() && chars < max_chars) {
    DecodedRune r = DecodeRune(text.substr(i));
    invalid = invalid || !r.valid;
    i += r.size;
    ++chars;
  }
  // Text within the limit comes back byte for byte, invalid bytes included; only text that is
  // really cut gets repaired.
  if (i >= text.size()) return std::string(text);
  return invalid ? ToValidUTF8(text.substr(0, i)) : std::string(text.substr(0, i));
}

void NormalizeConfig(Config& c) {
  c.Name = CutToChars(c.Name, kMaxConfigNameChars);
  if (c.Protocol != kProtocolICMP && c.Protocol != kProtocolUDP && c.Protocol != kProtocolTCP) {
    c.Protocol = std::string(kProtocolICMP);
  }
  if (c.Port < 1 || c.Port > kMaxPort) {
    c.Port = c.Protocol == kProtocolTCP ? kDefaultTCPPort : kDefaultPort;
  }
  if (c.Protocol == kProtocolUDP && (c.PortEnd < c.Port || c.PortEnd > kMaxPort)) {
    // Port is already within 1 … 65535 here, so the sum cannot overflow: port 65500 gives 65566,
    // capped to 65535.
    c.PortEnd = std::min(c.Port + kPortRangeSpan, kMaxPort);
  }
  // Zero and negative values must get the default before the clamp, which would otherwise turn 0
  // into 100 instead of 3000. A timeout of 50 is positive, so it becomes 100.
  if (c.TimeoutMs < 1) c.TimeoutMs = kDefaultTimeoutMs;
  c.TimeoutMs = std::clamp(c.TimeoutMs, kMinTimeoutMs, kMaxTimeoutMs);
  c.SendDelayMs = std::clamp<int64_t>(c.SendDelayMs, 0, kMaxSendDelayMs);
  if (c.Size < 1) c.Size = kDefaultSize;
  c.Size = std::clamp(c.Size, kMinSize, kMaxSize);
  if (c.MaxHops < 1) c.MaxHops = kDefaultMaxHops;
  c.MaxHops = std::clamp<int64_t>(c.MaxHops, 1, kMaxMaxHops);
  if (c.WarnMs < 1) c.WarnMs = kDefaultWarnMs;
  if (c.CritMs < 1) c.CritMs = kDefaultCritMs;
  if (c.LossScale <= 0) c.LossScale = kDefaultLossScale;
}

}  // namespace tarnd::model

// The texts of an alert definition that come from the app: address masks,
// quiet hours, timer starts and the whole alert's validation never crash,
// and a mask that parses describes a prefix that parses back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/alerts/definition.h"
#include "core/alerts/ip_mask.h"
#include "core/alerts/quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnd::core;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\n');
  std::string_view ip = in.substr(0, cut);
  std::string_view mask = cut == std::string_view::npos ? "" : in.substr(cut + 1);
  if (auto p = parseIPMask(ip, mask)) {
    if (p->bits < 0 || p->bits > (p->addr.is4() ? 32 : 128)) std::abort();
    auto again = parseIPMask("", p->text());
    if (!again || again->text() != p->text() || !p->contains(p->addr)) std::abort();
  }
  (void)maskBits(in);
  const tarnd::WallTime now{std::chrono::seconds(1'765'000'000)};
  (void)inQuiet(in, now, Zone::Utc());
  if (auto t = parseTimerStart(in, now, Zone::Utc())) (void)timerNext(in, 60, now, Zone::Utc());
  tarnd::model::Alert a;
  a.Name = "f";
  a.Condition = "ip-in-route";
  a.IP = std::string(ip);
  a.Mask = std::string(mask);
  a.Quiet = std::string(in);
  (void)validateAlert(a);
  return 0;
}

/*
 * Polls the current network and compares each answer with the last one delivered, so a failed
 * query in between does not make an unchanged network count as new.
 */
#include "sysnet/watch.h"

#include <optional>

namespace tarnd::sysnet {

void WatchNetwork(const Context& ctx, std::chrono::nanoseconds period, const Host& host,
                  const std::function<void(const Network&)>& deliver) {
  using namespace std::chrono_literals;
  if (period <= 0ns) period = 5s;
  if (period < 1s) period = 1s;
  std::optional<Network> last;
  while (!ctx.Done()) {
    if (auto n = CurrentNetwork(ctx, host); n && (!last || *n != *last)) {
      last = *n;
      deliver(*n);
    }
    if (ctx.WaitFor(period)) break;
  }
}

}  // namespace tarnd::sysnet

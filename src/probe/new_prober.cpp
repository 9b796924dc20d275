/*
 * Opens the Linux prober and returns it as a Prober, or passes on its error.
 */
#include "probe/new_prober.h"

#include "probe/linux/linux_prober.h"

namespace tarnd::probe {

Expected<std::unique_ptr<Prober>> New(Options opts) {
  auto p = linuxProber::open(std::move(opts));
  if (!p) return Fail(p.error());
  return std::unique_ptr<Prober>(std::move(*p));
}

}  // namespace tarnd::probe

/*
 * Checks a prober's options and builds its matching core.
 */
#include "probe/base.h"

#include "probe/errors.h"

namespace tarnd::probe {

proberBase::proberBase(Options opts, WallClock now) : opts_(std::move(opts)) {
  // Settled before the core is created, so the core and opts() agree on the window.
  opts_.LateWindow = EffectiveLateWindow(opts_.LateWindow);
  core_ = std::make_unique<matchCore>(opts_.LateWindow, opts_.Results, std::move(now));
}

Expected<std::unique_ptr<proberBase>> proberBase::newBase(Options opts, WallClock now) {
  if (!opts.Results) return std::unexpected(kErrResultsRequired);
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<proberBase>(new proberBase(std::move(opts), std::move(now)));
}

}  // namespace tarnd::probe

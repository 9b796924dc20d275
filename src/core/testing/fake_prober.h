// Test support: a prober that sends nothing and keeps every request, so a
// test or benchmark that drives an engine by hand answers them itself
// through the engine's result path. Header-only: included by tests and
// benchmarks alone.
#pragma once

#include <vector>

#include "probe/prober.h"

namespace tarnd::core::testing {

// Appends each request to `*sent`, which the caller owns and keeps alive
// as long as the prober. No capabilities; Close does nothing.
class RecordingProber final : public probe::Prober {
 public:
  explicit RecordingProber(std::vector<probe::Request>* sent) : sent_(sent) {}
  probe::Caps Caps() const override { return {}; }
  Expected<void> Close() override { return {}; }
  Expected<void> Send(const probe::Request& r) override {
    sent_->push_back(r);
    return {};
  }

 private:
  std::vector<probe::Request>* sent_;
};

}  // namespace tarnd::core::testing

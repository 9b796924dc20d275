// Alert definitions: the catalogue of conditions and action types, the
// defaults filled in on save, validation, and the masking of secrets toward
// the app with their restoration on save. Pure functions; failures are
// BAD_PARAMS errors whose messages the app shows as they stand.
#pragma once

#include <string_view>

#include "base/error.h"
#include "model/alert.h"

namespace tarnd::core {

// What the app sees instead of a secret.
inline constexpr std::string_view kSecretMask = "********";
// The longest window a measuring condition may ask for, seconds.
inline constexpr int64_t kMaxAlertWindow = 7200;
// The most rounds "latency-count" may look at: what a target's ring holds.
inline constexpr int64_t kMaxAlertSamples = 20'000;

bool knownCondition(std::string_view condition);
// Conditions measured over a window of rounds ("mos", "jitter", "quality",
// "latency-time") and those that watch hops selected by the mask.
bool isWindowCondition(std::string_view condition);
bool usesHopMask(std::string_view condition);

// Trims the name, fills the defaults of the condition and checks the
// whole alert, its actions included. The first failure is returned; `a` may
// then be partly filled, so callers validate a copy.
[[nodiscard]] Expected<void> validateAlert(model::Alert& a);
// Checks one action and fills its default trigger.
[[nodiscard]] Expected<void> validateAction(model::Action& act);

// A header whose name suggests a credential.
bool isSensitiveHeader(std::string_view name);
// A copy with every non-empty secret and sensitive header value masked.
model::Alert maskAlert(const model::Alert& a);
// `incoming` with masked values taken back from `stored` (nullptr: none, so
// masked values become empty). Each action takes the stored action at the
// same position when it has the same type and URL, else the first such
// stored action not yet taken by another.
model::Alert unmaskAlert(const model::Alert& incoming, const model::Alert* stored);

}  // namespace tarnd::core

#include "core/alerts/definition.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/quote.h"
#include "base/text.h"
#include "core/alerts/alert_errors.h"
#include "core/alerts/ip_mask.h"
#include "core/alerts/quiet.h"
#include "core/text/number_text.h"

namespace tarnd::core {
namespace {

using namespace model;

// The size must match the number of entries. A larger size would leave empty views at the end, and
// OneOf would then accept an empty condition. The same goes for the lists below.
constexpr std::array<std::string_view, 10> kConditions = {
    kCondLatencyTime, kCondLatencyCount, kCondMOS,         kCondRouteChanged, kCondIPInRoute,
    kCondTimer,       kCondJitter,       kCondUnreachable, kCondNewASN,       kCondQuality};
constexpr std::array<std::string_view, 11> kActionTypes = {
    kActionSound,   kActionNotify,  kActionEmail,   kActionLog,    kActionWebhook, kActionComment,
    kActionSummary, kActionRoute,   kActionExport,  kActionReport, kActionLaunch};
constexpr std::array<std::string_view, 4> kTriggers = {kWhenStart, kWhenEnd, kWhenEachFiring,
                                                      kWhenEachNotFiring};
// Keep these in lower case, since they are searched for in a lowered header name.
constexpr std::array<std::string_view, 6> kSensitive = {"authorization", "token",  "secret",
                                                       "password",      "key",    "cookie"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A zero or empty field counts as not given, so an explicit 0 can't be told from a missing value:
// a latency-time alert with OverMs 0 ends up with 250.
template <typename T>
void Default(T& field, T value) {
  if (field == T{}) field = value;
}

Expected<void> NotNegative(int64_t v, std::string_view key) {
  if (v >= 0) return {};
  return Fail(Errorf(kErrBadParams, "{} cannot be negative (got {})", key, v));
}

// The limit itself is allowed: 7200 seconds pass, 7201 fail. Negative values pass too, so they
// have to be refused earlier.
Expected<void> CheckWindow(const Alert& a) {
  if (a.Seconds <= kMaxAlertWindow) return {};
  return Fail(Errorf(kErrBadParams, "{} alerts measure at most the last {} (got {})", a.Condition,
                     humanDuration(std::chrono::seconds(kMaxAlertWindow)),
                     humanDuration(std::chrono::seconds(a.Seconds))));
}

// The condition's defaults, and the limits of its numbers.
Expected<void> FillDefaults(Alert& a) {
  const std::string_view c = a.Condition;
  if (c == kCondLatencyTime) {
    Default<int64_t>(a.Seconds, 600);
    if (auto r = CheckWindow(a); !r) return r;
    Default(a.OverMs, 250.0);
  } else if (c == kCondLatencyCount) {
    Default<int64_t>(a.Samples, 100);
    Default<int64_t>(a.Count, 20);
    Default(a.OverMs, 9999.0);
    if (a.Samples < 0 || a.Samples > kMaxAlertSamples) {
      return Fail(Errorf(kErrBadParams, "latency-count alerts look at 1 to {} rounds (got {})",
                         groupDigits(kMaxAlertSamples), a.Samples));
    }
  } else if (c == kCondMOS) {
    Default<int64_t>(a.Seconds, 600);
    Default(a.Value, 4.0);
    Default<int64_t>(a.MinSamples, 5);
    return CheckWindow(a);
  } else if (c == kCondJitter) {
    Default<int64_t>(a.Seconds, 300);
    Default(a.Value, 30.0);
    return CheckWindow(a);
  } else if (c == kCondQuality) {
    Default<int64_t>(a.Seconds, 300);
    Default<std::string>(a.Profile, "voip");
    if (a.Level != kLevelPoor) a.Level = std::string(kLevelFair);
    // A profile id that is not built in is kept as written; the evaluation
    // then rates with the first profile, as every profile lookup does.
    return CheckWindow(a);
  } else if (c == kCondUnreachable) {
    Default<int64_t>(a.Seconds, 30);
  } else if (c == kCondTimer) {
    Default<int64_t>(a.Seconds, 86'400);
  }
  return {};
}

}  // namespace

bool knownCondition(std::string_view condition) { return OneOf(kConditions, condition); }

// These are the same four conditions whose Seconds FillDefaults limits with CheckWindow, so a new
// window condition needs a change in both places.
bool isWindowCondition(std::string_view c) {
  return c == kCondMOS || c == kCondJitter || c == kCondQuality || c == kCondLatencyTime;
}

bool usesHopMask(std::string_view c) { return isWindowCondition(c) || c == kCondLatencyCount; }

Expected<void> validateAlert(Alert& a) {
  a.Name = std::string(Trim(a.Name));
  if (a.Name.empty()) return Fail(CodedError(kErrBadParams, "an alert needs a name"));
  if (!knownCondition(a.Condition)) {
    return Fail(Errorf(kErrBadParams, "unknown condition {}", Quote(a.Condition)));
  }
  // A negative time would fire at once, clear at once or never measure.
  for (auto [v, key] : {std::pair{a.Seconds, "seconds"}, std::pair{a.TriggerSec, "triggerSec"},
                        std::pair{a.ClearSec, "clearSec"}}) {
    if (auto r = NotNegative(v, key); !r) return r;
  }
  // Must follow the sign checks: Default replaces only zero and CheckWindow tests only the upper
  // end, so a window of -5 would get through both.
  if (auto r = FillDefaults(a); !r) return r;
  // Only whether the start text parses matters here. The resulting time is dropped, so the zero
  // time and UTC serve just to make the call.
  if (a.Condition == kCondTimer && !Trim(a.Start).empty()) {
    Expected<WallTime> t = parseTimerStart(a.Start, WallTime{}, Zone::Utc());
    if (!t) return Fail(t.error());
  }
  if (a.Condition == kCondIPInRoute && !parseIPMask(a.IP, a.Mask)) {
    return Fail(CodedError(kErrBadParams, "ip-in-route needs an address (and an optional mask)"));
  }
  // For the other conditions the mask is parsed with an empty address. An empty mask, "*" and
  // "any" are accepted before the parser sees them.
  if (a.Condition != kCondIPInRoute && a.Condition != kCondRouteChanged && !a.Mask.empty() &&
      a.Mask != "*" && a.Mask != "any" && !parseIPMask("", a.Mask)) {
    return Fail(Errorf(kErrBadParams, "invalid hop mask {}", Quote(a.Mask)));
  }
  if (!a.Quiet.empty()) {
    if (Expected<quietHours> q = parseQuiet(a.Quiet); !q) return Fail(q.error());
  }
  // An alert without an action list is valid. The actions are checked in place, so their default
  // triggers end up in the alert.
  if (a.Actions) {
    for (Action& act : *a.Actions) {
      if (auto r = validateAction(act); !r) return r;
    }
  }
  return {};
}

Expected<void> validateAction(Action& act) {
  if (!OneOf(kActionTypes, act.Type)) {
    return Fail(Errorf(kErrBadParams, "unknown action {}", Quote(act.Type)));
  }
  // Filled in before the trigger check, which would refuse an empty trigger.
  if (act.When.empty()) act.When = std::string(kWhenStart);
  if (!OneOf(kTriggers, act.When)) {
    return Fail(Errorf(kErrBadParams, "unknown trigger {}", Quote(act.When)));
  }
  const std::string_view t = act.Type;
  if (t == kActionLog && act.File.empty()) {
    return Fail(CodedError(kErrBadParams, "the log action needs a file"));
  }
  if (t == kActionEmail && Trim(act.To).empty()) {
    return Fail(CodedError(kErrBadParams, "the email action needs recipients"));
  }
  if (t == kActionLaunch && act.Command.empty()) {
    return Fail(CodedError(kErrBadParams, "the launch action needs a command"));
  }
  if ((t == kActionExport || t == kActionReport) && act.Folder.empty()) {
    return Fail(Errorf(kErrBadParams, "the {} action needs a folder", t));
  }
  if (t == kActionSummary && act.Summary.empty()) {
    return Fail(CodedError(kErrBadParams, "the summary action needs a summary"));
  }
  if (t == kActionWebhook && !act.URL.starts_with("http://") && !act.URL.starts_with("https://")) {
    return Fail(CodedError(kErrBadParams, "the webhook action needs an http(s) URL"));
  }
  return {};
}

// A match anywhere in the name is enough: "X-Api-Key" contains "key", but so does "X-Monkey",
// which is then masked as well.
bool isSensitiveHeader(std::string_view name) {
  const std::string lower = Lower(name);
  return std::any_of(kSensitive.begin(), kSensitive.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

Alert maskAlert(const Alert& a) {
  Alert out = a;
  if (!out.Actions) return out;
  for (Action& act : *out.Actions) {
    // Empty values stay empty, so the app can tell a secret that was never set from a hidden one.
    if (!act.Secret.empty()) act.Secret = std::string(kSecretMask);
    for (auto& [name, value] : act.Headers) {
      if (!value.empty() && isSensitiveHeader(name)) value = std::string(kSecretMask);
    }
  }
  return out;
}

// Pairs each incoming action with at most one stored action, its twin. If webhooks u1 and u2 are
// stored and u2 comes first now, position 0 doesn't match, the search finds u2 at position 1, and
// u1 is left for the next action. An action whose type or URL changed has no twin, so its masked
// secret becomes empty and must be entered again.
Alert unmaskAlert(const Alert& incoming, const Alert* stored) {
  Alert out = incoming;
  if (!out.Actions) return out;
  static const std::vector<Action> kNone;
  const std::vector<Action>& old = stored && stored->Actions ? *stored->Actions : kNone;
  // Marks stored actions already paired, so two incoming actions with the same type and URL don't
  // both receive the first one's secret.
  std::vector<bool> taken(old.size(), false);
  auto matches = [](const Action& x, const Action& y) { return x.Type == y.Type && x.URL == y.URL; };
  for (size_t i = 0; i < out.Actions->size(); ++i) {
    Action& act = (*out.Actions)[i];
    const Action* twin = nullptr;
    if (i < old.size() && !taken[i] && matches(old[i], act)) {
      twin = &old[i];
      taken[i] = true;
    } else {
      for (size_t j = 0; j < old.size() && !twin; ++j) {
        if (!taken[j] && matches(old[j], act)) {
          twin = &old[j];
          taken[j] = true;
        }
      }
    }
    // Only the exact mask is exchanged; any other text, empty included, is kept as the new secret.
    if (act.Secret == kSecretMask) act.Secret = twin ? twin->Secret : "";
    for (auto& [name, value] : act.Headers) {
      if (value != kSecretMask) continue;
      // Cleared before the lookups, so the mask itself is not kept as a value when there is no
      // twin or the twin lacks this header.
      value.clear();
      if (!twin) continue;
      if (auto it = twin->Headers.find(name); it != twin->Headers.end()) value = it->second;
    }
  }
  return out;
}

}  // namespace tarnd::core

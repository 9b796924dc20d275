// Alert, Action and AlertEvent: alert definitions and the event log entry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/wall_time.h"

namespace tarnd::model {

// Alert.Condition values.
inline constexpr std::string_view kCondLatencyTime = "latency-time";
inline constexpr std::string_view kCondLatencyCount = "latency-count";
inline constexpr std::string_view kCondMOS = "mos";
inline constexpr std::string_view kCondRouteChanged = "route-changed";
inline constexpr std::string_view kCondIPInRoute = "ip-in-route";
inline constexpr std::string_view kCondTimer = "timer";
inline constexpr std::string_view kCondJitter = "jitter";
inline constexpr std::string_view kCondUnreachable = "unreachable";
inline constexpr std::string_view kCondNewASN = "new-asn";
inline constexpr std::string_view kCondQuality = "quality";

// Action.Type values.
inline constexpr std::string_view kActionSound = "sound";
inline constexpr std::string_view kActionNotify = "notify";
inline constexpr std::string_view kActionEmail = "email";
inline constexpr std::string_view kActionLog = "log";
inline constexpr std::string_view kActionWebhook = "webhook";
inline constexpr std::string_view kActionComment = "comment";
inline constexpr std::string_view kActionSummary = "summary";
inline constexpr std::string_view kActionRoute = "route";
inline constexpr std::string_view kActionExport = "export";
inline constexpr std::string_view kActionReport = "report";
inline constexpr std::string_view kActionLaunch = "launch";

// Action.When values ("" means "start").
inline constexpr std::string_view kWhenStart = "start";
inline constexpr std::string_view kWhenEnd = "end";
inline constexpr std::string_view kWhenEachFiring = "each-firing";
inline constexpr std::string_view kWhenEachNotFiring = "each-not-firing";

// AlertEvent.State values.
inline constexpr std::string_view kEventFiring = "firing";
inline constexpr std::string_view kEventCleared = "cleared";
inline constexpr std::string_view kEventSuppressed = "suppressed";
inline constexpr std::string_view kEventAction = "action";
inline constexpr std::string_view kEventError = "error";

// Alert.Level values.
inline constexpr std::string_view kLevelFair = "fair";
inline constexpr std::string_view kLevelPoor = "poor";

// One action of an alert.
struct Action {
  std::string Type;
  std::string When;         // trigger; "" means "start"
  int64_t EveryMin = 0;     // repeat period, minutes
  std::string To;           // e-mail recipients
  std::string Subject;      // e-mail subject template
  std::string Body;         // message template
  std::string URL;          // webhook address
  std::string Method;       // webhook HTTP method
  std::string Format;       // payload or file format
  std::map<std::string, std::string> Headers;  // extra webhook headers
  std::string Secret;       // webhook signing secret
  std::string File;         // log file
  std::string Folder;       // output folder of export and report actions
  int64_t Minutes = 0;      // window of exported or reported history
  std::string Sound;
  std::string Summary;      // summary id
  bool Remove = false;      // summary action removes instead of adding
  bool FinalOnly = false;   // route action: final-hop-only (true) or full route (false)
  std::string Command;      // program of a launch action
  std::string Args;         // its arguments as one line

  bool operator==(const Action&) const = default;
};

// An alert definition.
struct Alert {
  std::string ID;           // "a" + 12 hex digits
  std::string Name;
  bool Enabled = false;
  std::string Condition;
  int64_t Seconds = 0;      // measuring window or timer period
  int64_t Samples = 0;      // rounds looked at (latency-count)
  int64_t Count = 0;        // of them over the limit (latency-count)
  double OverMs = 0;        // latency limit
  double Percent = 0;       // share limit
  double Value = 0;         // limit for mos and jitter
  int64_t MinSamples = 0;   // rounds needed before judging
  std::string IP;           // address for ip-in-route
  std::string Mask;         // hop selector
  std::string Start;        // first firing time of a timer alert
  std::string Profile;      // quality profile id
  std::string Level;        // "fair" or "poor"
  int64_t TriggerSec = 0;   // how long the condition must hold before firing
  int64_t ClearSec = 0;     // how long it must be absent before clearing
  std::string DependsOn;    // parent target id
  std::string Quiet;        // quiet hours
  // Absent (written as null) differs from an empty list (written as []).
  std::optional<std::vector<Action>> Actions;

  bool operator==(const Alert&) const = default;
};

// One entry of the alert event log.
struct AlertEvent {
  WallTime T;           // written in UTC
  std::string Alert;    // alert name
  std::string AlertID;
  std::string Target;
  std::string Hop;
  std::string State;    // one of the kEvent* values
  std::string Message;

  bool operator==(const AlertEvent&) const = default;
};

}  // namespace tarnd::model

// "alerts.list", "alerts.save", "alerts.delete", "alerts.attach",
// "alerts.events", "alerts.state", "alerts.test" and "templates.variables".
#include <algorithm>

#include "core/alerts/definition.h"
#include "core/config/overlay.h"
#include "core/engine/engine.h"
#include "core/templates/variables.h"
#include "service/methods_internal.h"

namespace tarnd::service {
namespace {

// Saving by overlay: the keys sent are laid over the stored alert with the
// same id (none: a new alert); masked secrets come back from the stored
// alert, or for a copy from the one named by "copyOf".
rpc::Result SaveAlert(core::Engine& engine, std::string_view params) {
  // Only the two ids are picked out here. The alert's other keys are unknown to this decode and so
  // ignored; overlayJSON reads them from the same text below.
  std::string id, copyOf;
  if (auto r = DecodeParams(params, {{"id", &id}, {"copyOf", &copyOf}}); !r) {
    return rpc::Fail(r.error());
  }
  model::Alert current;
  if (!id.empty()) {
    // A failed look-up is not an error: current stays a default alert and the keys sent are laid
    // over that.
    if (Expected<model::Alert> stored = engine.AlertByID(id)) current = std::move(*stored);
  }
  Expected<model::Alert> merged = core::overlayJSON(current, params);
  if (!merged) return rpc::Fail(ToRpcError(merged.error()));
  // This must follow the overlay, which may have put masks where secrets belong, and precede the
  // save, or the masks would be stored as the secrets. copyOf counts only when the merged alert
  // has no id: with {"copyOf":"a1"} the secrets come from a1, but with an id sent as well they
  // come from that id.
  model::Alert restored = engine.UnmaskAlertFrom(merged->ID.empty() ? copyOf : merged->ID, *merged);
  Expected<model::Alert> saved = engine.SaveAlert(std::move(restored));
  if (!saved) return rpc::Fail(ToRpcError(saved.error()));
  // The reply is built from what the engine returned, not from what was sent, so it shows the
  // values as saved. It is masked because the restored secrets are in it.
  return RecordResult(core::maskAlert(*saved));
}

// Gives the hand-written checks of TestAlert the same code and message prefix as DecodeParams.
// TestAlert can't use that decoder for "alert", which may be a string or an object, as no
// ParamField slot takes both.
rpc::Error BadTestParams(std::string_view why) {
  return rpc::Error(std::string(rpc::kCodeBadParams), "invalid parameters: " + std::string(why));
}

// "alerts.test": "alert" is a saved alert's id, or an alert object laid over
// the saved alert with its id (secrets restored from it or from "copyOf");
// the action is "index", else "action", else 0.
rpc::Result TestAlert(core::Engine& engine, std::string_view params) {
  // Empty text is parsed as null, so it counts as no parameters. With exceptions turned off,
  // malformed JSON comes back as a discarded value, which the next line turns into an error.
  nlohmann::json p = nlohmann::json::parse(params.empty() ? std::string_view("null") : params, nullptr, false);
  if (p.is_discarded() || !(p.is_null() || p.is_object())) return rpc::Fail(BadTestParams("not an object"));
  int64_t index = 0;
  // The order decides which key wins: "index" is read last and overwrites "action", so
  // {"action":1,"index":2} gives 2. Both are still checked, so a wrongly typed "action" fails even
  // beside a good "index". A null counts as absent.
  for (const char* key : {"action", "index"}) {
    if (!p.is_object() || !p.contains(key) || p[key].is_null()) continue;
    // A number written with a fraction, even 1.0, is a float to the parser and is refused.
    if (!p[key].is_number_integer()) return rpc::Fail(BadTestParams(std::string(key) + " must be an integer"));
    index = p[key].get<int64_t>();
  }
  // A missing "alert" becomes null, which takes the id branch below with an empty id.
  const nlohmann::json alert = p.is_object() && p.contains("alert") ? p["alert"] : nlohmann::json();
  // Only gives r a starting value: the two branches that go on replace it, and the third returns.
  Expected<core::TestResult> r = Fail("unreachable");
  if (alert.is_object()) {
    // The contains check must come first, since operator[] on a const JSON object requires the key
    // to exist. An id that is not a string counts as none.
    std::string id = alert.contains("id") && alert["id"].is_string() ? alert["id"].get<std::string>() : "";
    std::string copyOf =
        alert.contains("copyOf") && alert["copyOf"].is_string() ? alert["copyOf"].get<std::string>() : "";
    model::Alert current;
    if (!id.empty()) {
      if (Expected<model::Alert> stored = engine.AlertByID(id)) current = std::move(*stored);
    }
    Expected<model::Alert> merged = core::overlayJSON(current, alert.dump());
    if (!merged) return rpc::Fail(ToRpcError(merged.error()));
    std::string from = id;
    // The secrets come from the alert with this id if it is saved, else from copyOf. A draft with
    // an id not yet saved can thus still name the alert it was copied from.
    if (from.empty() || !engine.AlertByID(from)) from = copyOf;
    r = engine.TestAlertDraft(index, engine.UnmaskAlertFrom(from, *merged));
  } else if (alert.is_string() || alert.is_null()) {
    r = engine.TestAlertAction(alert.is_string() ? alert.get<std::string>() : "", index);
  } else {
    return rpc::Fail(BadTestParams("alert must be an alert id or an alert object"));
  }
  if (!r) return rpc::Fail(ToRpcError(r.error()));
  // An action that ran and failed is still a normal result, with ok false and the reason in
  // message. RPC errors are kept for requests the engine refused.
  return nlohmann::ordered_json{{"ok", r->ok}, {"message", r->message}};
}

rpc::Result AttachAlert(core::Engine& engine, std::string_view params) {
  std::string alert;
  std::vector<std::string> targets;
  // Set before decoding because an absent key leaves the field alone; that is what makes attaching
  // the default.
  bool attach = true;
  if (auto r = DecodeParams(params, {{"alert", &alert}, {"targets", &targets}, {"attach", &attach}});
      !r) {
    return rpc::Fail(r.error());
  }
  Expected<int> n = engine.AttachAlert(alert, targets, attach);
  if (!n) return rpc::Fail(ToRpcError(n.error()));
  return CountResult("changed", *n);
}

}  // namespace

// The handlers keep a reference to the engine, not a copy, so it must live as long as they can be
// called.
void RegisterAlertMethods(rpc::Server& server, core::Engine& engine) {
  server.Handle("alerts.list", ParamsHandler([&engine](std::string_view) -> rpc::Result {
                  // There is no maskAlert here, unlike in SaveAlert: Alerts() already returns
                  // masked secrets, and the alerts test compares this list with the masked reply
                  // to a save.
                  return RecordResult(engine.Alerts());
                }));
  server.Handle("alerts.save", ParamsHandler([&engine](std::string_view params) {
                  return SaveAlert(engine, params);
                }));
  server.Handle("alerts.delete", ParamsHandler([&engine](std::string_view params) -> rpc::Result {
                  std::string id;
                  if (auto r = DecodeParams(params, {{"id", &id}}); !r) return rpc::Fail(r.error());
                  return OkResult(engine.DeleteAlert(id));
                }));
  server.Handle("alerts.attach", ParamsHandler([&engine](std::string_view params) {
                  return AttachAlert(engine, params);
                }));
  server.Handle("alerts.test", ParamsHandler([&engine](std::string_view params) {
                  return TestAlert(engine, params);
                }));
  server.Handle("templates.variables", ParamsHandler([](std::string_view) -> rpc::Result {
                  // Starts as an explicit array, so a list without names would be sent as [] and
                  // not as null.
                  nlohmann::ordered_json names = nlohmann::ordered_json::array();
                  for (std::string_view n : core::VariableNames()) names.push_back(n);
                  return names;
                }));
  server.Handle("alerts.events", ParamsHandler([&engine](std::string_view params) -> rpc::Result {
                  // Left out, these reach the engine as the zero time and 0; no default is put in
                  // here.
                  jtime after;
                  int64_t limit = 0;
                  if (auto r = DecodeParams(params, {{"after", &after}, {"limit", &limit}}); !r) {
                    return rpc::Fail(r.error());
                  }
                  return RecordResult(engine.AlertEvents(after.t, limit));
                }));
  server.Handle("alerts.state", ParamsHandler([&engine](std::string_view) -> rpc::Result {
                  // ToJson already yields JSON text, so it is passed on raw instead of being
                  // encoded again.
                  return rpc::RawJson(core::ToJson(engine.AlertStates()));
                }));
}

}  // namespace tarnd::service

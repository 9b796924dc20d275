/*
 * Examines and adjusts settings around a change. One group of functions deals with the mail
 * account: whether a patch brings a new password, whether the server differs, and how the password
 * is hidden on the way out. The other brings numbers into range and words the refusal of system
 * ports. The functions keep no state between calls.
 */
#include "core/config/settings_patch.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "model/json_parse.h"

namespace tarnd::core {
namespace {

// The value of `key` (lower case) matched without regard to case; the last
// match wins, as when the patch is decoded.
const model::JsonValue* FindFold(const model::JsonValue& obj, std::string_view key) {
  const model::JsonValue* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    bool same = k.size() == key.size() &&
                std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
                  // Only the object's key is folded, so `key` has to arrive in lower case or
                  // nothing matches.
                  return std::tolower(static_cast<unsigned char>(a)) == b;
                });
    if (same) found = &it.value();
  }
  return found;
}

}  // namespace

bool patchSetsSMTPPassword(std::string_view patch) {
  Expected<model::ParsedJson> p = model::ParseJson(patch);
  if (!p || !p->value().is_object()) return false;
  const model::JsonValue* smtp = FindFold(p->value(), "smtp");
  if (smtp == nullptr || !smtp->is_object()) return false;
  const model::JsonValue* pw = FindFold(*smtp, "password");
  if (pw == nullptr || !pw->is_string()) return false;
  const std::string& text = pw->get_ref<const std::string&>();
  // The mask coming back means the stored password stays, so it does not count as setting one.
  return !text.empty() && text != kPasswordMask;
}

bool smtpServerChanged(const model::SMTP& a, const model::SMTP& b) {
  return Lower(Trim(a.Host)) != Lower(Trim(b.Host)) || a.Port != b.Port || a.User != b.User ||
         a.StartTLS != b.StartTLS || a.TLS != b.TLS;
}

void NormalizeSettingsChange(model::Settings& s) {
  // The default comes before the cap: -5 becomes the default, while 250,000 is cut to 100,000.
  if (s.MaxPPS <= 0) s.MaxPPS = model::kDefaultMaxPPS;
  s.MaxPPS = std::min(s.MaxPPS, kMaxPPSLimit);
  if (s.KeepRawDays <= 0) s.KeepRawDays = model::kDefaultKeepRawDays;
  if (s.KeepDays <= 0) s.KeepDays = model::kDefaultKeepDays;
  if (s.MetricsPort < 1 || s.MetricsPort > 65535) s.MetricsPort = model::kDefaultMetricsPort;
  if (s.WebPort < 1 || s.WebPort > 65535) s.WebPort = model::kDefaultWebPort;
}

std::string servicePortProblem(std::string_view key, int64_t port) {
  if (port < 1 || port >= kServiceMinMetricsPort) return "";
  return std::string(key) + " " + std::to_string(port) + " is a system port; the service takes " +
         std::to_string(kServiceMinMetricsPort) + " to 65535";
}

std::string serviceMetricsPortProblem(int64_t port) {
  return servicePortProblem("metricsPort", port);
}

model::Settings MaskedSettings(model::Settings s) {
  // An empty password stays empty, which tells the receiver that none is stored. `s` is a copy, so
  // the caller's record keeps the real text.
  if (!s.Smtp.Password.empty()) s.Smtp.Password = std::string(kPasswordMask);
  return s;
}

}  // namespace tarnd::core

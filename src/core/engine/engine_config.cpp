// Configurations and settings.
#include <algorithm>

#include "base/ids.h"
#include "base/quote.h"
#include "base/text.h"
#include "core/config/settings_patch.h"
#include "core/engine/engine.h"
#include "core/engine/errors.h"
#include "core/names/name_cache.h"
#include "model/codec.h"

namespace tarnd::core {
namespace {

// Counts code points by skipping UTF-8 continuation bytes, those whose top two bits are 10. The
// letter é is the bytes C3 A9: C3 counts and A9 does not, so it is one character although size()
// gives two.
size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

std::vector<model::Config> Engine::Configs() {
  std::lock_guard lock(mu_);
  return st_.Configs;
}

Expected<model::Config> Engine::SaveConfig(model::Config c) {
  c.Name = std::string(Trim(c.Name));
  if (c.Name.empty()) return Fail(CodedError(kErrBadParams, "a configuration needs a name"));
  if (CharCount(c.Name) > model::kMaxConfigNameChars) {
    return Fail(CodedError(kErrBadParams, "configuration names are at most 20 characters"));
  }
  if (c.Protocol.empty()) c.Protocol = std::string(model::kProtocolICMP);
  if (c.Protocol != model::kProtocolICMP && c.Protocol != model::kProtocolUDP &&
      c.Protocol != model::kProtocolTCP) {
    return Fail(Errorf(kErrBadParams, "unknown protocol {}", Quote(c.Protocol)));
  }
  model::NormalizeConfig(c);
  // Locals are destroyed in reverse order, so declaring save before the lock makes its destructor
  // run once mu_ is free, on the error returns below as well. Swapping the two lines would put the
  // save inside the lock.
  saveOnReturn save{*this};  // after the lock is released
  std::lock_guard lock(mu_);
  std::string folded = Lower(c.Name);
  // A new configuration still has an empty ID here, so it is compared with every stored one. An
  // existing one skips itself, which lets "CLI" be renamed to "cli".
  for (const model::Config& other : st_.Configs) {
    if (other.ID != c.ID && Lower(other.Name) == folded) {
      return Fail(Errorf(kErrBadParams, "a configuration named {} exists", Quote(c.Name)));
    }
  }
  if (!c.ID.empty()) {
    auto it = std::find_if(st_.Configs.begin(), st_.Configs.end(),
                           [&](const model::Config& x) { return x.ID == c.ID; });
    if (it == st_.Configs.end()) return Fail(Errorf(kErrNotFound, "no configuration {}", c.ID));
    *it = c;
  } else {
    c.ID = NewID('c');
    st_.Configs.push_back(c);
  }
  // Running targets hold their own copy of the configuration, so it has to be replaced here;
  // otherwise they would go on with the old values.
  for (auto& [id, rt] : targets_) {
    if (rt->t.ConfigID == c.ID) rt->cfg = c;
  }
  markDirty();
  return c;
}

Expected<void> Engine::DeleteConfig(const std::string& id) {
  if (id == model::kDefaultConfigID) {
    return Fail(CodedError(kErrForbidden, "the default configuration cannot be deleted"));
  }
  saveOnReturn save{*this};  // after the lock is released
  std::lock_guard lock(mu_);
  auto it = std::find_if(st_.Configs.begin(), st_.Configs.end(),
                         [&](const model::Config& x) { return x.ID == id; });
  if (it == st_.Configs.end()) return Fail(Errorf(kErrNotFound, "no configuration {}", id));
  st_.Configs.erase(it);
  for (auto& [tid, rt] : targets_) {
    if (rt->t.ConfigID != id) continue;
    rt->t.ConfigID = std::string(model::kDefaultConfigID);
    pickConfigLocked(*rt);
    replaceTargetLocked(rt->t);
  }
  // Stored targets without runtime state move too, so a later start finds
  // their configuration.
  for (model::Target& t : st_.Targets) {
    if (t.ConfigID == id) t.ConfigID = std::string(model::kDefaultConfigID);
  }
  markDirty();
  return {};
}

Expected<model::Settings> Engine::SetSettings(std::string_view patch) {
  saveOnReturn save{*this};  // after the lock is released
  std::lock_guard lock(mu_);
  // The patch is decoded onto a copy of the stored settings, so keys it lacks keep their values,
  // also inside smtp, and a refusal below returns with st_ untouched.
  model::Settings next = st_.Settings;
  if (Expected<void> r = model::DecodeJsonText(patch, next); !r) {
    return Fail(Errorf(kErrBadParams, "invalid settings: {}", r.error().message()));
  }
  const model::SMTP& cur = st_.Settings.Smtp;
  // Callers are shown the mask in place of the password, so a mask sent back means "unchanged".
  if (next.Smtp.Password == kPasswordMask) next.Smtp.Password = cur.Password;
  // With a password stored, {"smtp": {"port": 465}} leaves the copy's password equal to it and is
  // refused, since the password would otherwise be used with a server it was not entered for.
  // Typing the same password again passes, because patchSetsSMTPPassword is then true.
  if (!cur.Password.empty() && next.Smtp.Password == cur.Password &&
      !patchSetsSMTPPassword(patch) && smtpServerChanged(cur, next.Smtp)) {
    return Fail(CodedError(kErrBadParams,
                           "enter the mail server password again when changing the server, "
                           "port, user or encryption"));
  }
  // Only a changed port is checked, so other patches pass whatever is stored. The check sees the
  // raw number: 70000 passes it and becomes 9649 in NormalizeSettingsChange.
  if (opt_.Mode == kModeService && next.MetricsPort != st_.Settings.MetricsPort) {
    if (std::string why = serviceMetricsPortProblem(next.MetricsPort); !why.empty()) {
      return Fail(CodedError(kErrBadParams, std::move(why)));
    }
  }
  if (opt_.Mode == kModeService && next.WebPort != st_.Settings.WebPort) {
    if (std::string why = servicePortProblem("webPort", next.WebPort); !why.empty()) {
      return Fail(CodedError(kErrBadParams, std::move(why)));
    }
  }
  NormalizeSettingsChange(next);
  st_.Settings = next;
  // The scheduler's token bucket takes the new rate (burst rate / 5, at
  // least 10, tokens cut to it) and the name cache its reverse-DNS and AS
  // lookup switches here.
  names_->configure(next.ReverseDNS, next.ASNLookup);
  markDirty();
  if (opt_.SettingsChanged) opt_.SettingsChanged();
  return MaskedSettings(next);
}

}  // namespace tarnd::core

/*
 * Supplies the starting settings and puts the same constants back where a day count, rate or port
 * is zero or negative.
 */
#include "model/settings.h"

namespace tarnd::model {

Settings DefaultSettings() {
  Settings s;
  s.Smtp.Port = kDefaultSMTPPort;
  s.Smtp.StartTLS = true;
  s.ReverseDNS = true;
  s.KeepRawDays = kDefaultKeepRawDays;
  s.KeepDays = kDefaultKeepDays;
  s.MaxPPS = kDefaultMaxPPS;
  s.ShareHops = true;
  s.MetricsPort = kDefaultMetricsPort;
  s.WebPort = kDefaultWebPort;
  return s;
}

// Works in place on five numbers: a KeepDays of 0 becomes kDefaultKeepDays, while positive values,
// the flags and Smtp stay as given.
void NormalizeSettings(Settings& s) {
  if (s.KeepRawDays <= 0) s.KeepRawDays = kDefaultKeepRawDays;
  if (s.KeepDays <= 0) s.KeepDays = kDefaultKeepDays;
  if (s.MaxPPS <= 0) s.MaxPPS = kDefaultMaxPPS;
  if (s.MetricsPort <= 0) s.MetricsPort = kDefaultMetricsPort;
  if (s.WebPort <= 0) s.WebPort = kDefaultWebPort;
}

}  // namespace tarnd::model

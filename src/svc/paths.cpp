/*
 * Derives the service's paths from a label and a root prefix by joining strings; the disk is not
 * touched. The prefix can come from the environment through RootFromEnv, and PathsFor trims its
 * trailing slashes before use.
 */
#include "svc/paths.h"

#include <fmt/format.h>

#include <cstdlib>

namespace tarnd::svc {

ServicePaths PathsFor(std::string_view label, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  // "/" becomes "" so that paths start with "/var" and not "//var"; the loop above has already
  // turned "/tmp/x//" into "/tmp/x".
  if (root == "/") root = "";
  ServicePaths p;
  p.root = std::string(root);
  p.data = fmt::format("{}/var/lib/{}", root, label);
  p.token = p.data + "/token";
  p.app_record = p.data + "/app.json";
  p.socket = fmt::format("{}/run/{}.sock", root, label);
  p.log = fmt::format("{}/var/log/{}.log", root, label);
  p.binary = fmt::format("{}/usr/local/libexec/{}/tarnd", root, label);
  p.unit = fmt::format("{}/etc/systemd/system/{}.service", root, label);
  p.systemd_run = fmt::format("{}/run/systemd/system", root);
  return p;
}

std::string RootFromEnv() {
  const char* v = std::getenv(std::string(kRootEnv).c_str());
  return v ? std::string(v) : std::string();
}

}  // namespace tarnd::svc

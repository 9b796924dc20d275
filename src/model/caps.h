// Caps: what the prober can do, as reported to clients.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tarnd::model {

struct Caps {
  bool ICMP = false;
  bool UDP = false;
  bool TCP = false;
  bool Paris = false;
  bool IPv6 = false;
  bool Privileged = false;
  std::vector<std::string> Notes;              // explanations for the user
  std::map<std::string, std::string> Methods;  // how each probe type is sent
  bool ParisICMP = false;
  bool ParisUDP = false;
  bool ParisTCP = false;

  bool operator==(const Caps&) const = default;
};

}  // namespace tarnd::model

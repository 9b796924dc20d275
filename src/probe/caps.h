// Caps: what the prober can send on this machine, and how.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tarnd::probe {

struct Caps {
  bool ICMP = false;
  bool UDP = false;
  bool TCP = false;
  bool Paris = false;
  bool IPv6 = false;
  bool Privileged = false;
  std::vector<std::string> Notes;  // sentences for people, in a fixed order
  bool ParisICMP = false;
  bool ParisUDP = false;
  bool ParisTCP = false;
  std::map<std::string, std::string> Methods;  // "icmp", "udp", "tcp" -> how
};

}  // namespace tarnd::probe

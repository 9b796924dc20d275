// redactor: replaces the addresses of one export or report by stable
// aliases, so that a file can be shared without revealing the network.
//
// One redactor serves one output file: the same address gets the same alias
// throughout it, aliases are numbered from 1 per prefix in the order the
// addresses are first met. An IPv4-mapped IPv6 address is the IPv4 address it
// carries. Not thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.h"
#include "model/config.h"
#include "model/hop.h"
#include "model/sample.h"
#include "model/target.h"

namespace tarnd::core {

class redactor {
 public:
  // `keep`: the one address that stays visible when it is public (the
  // target's destination); may be invalid.
  redactor(bool on, const IpAddr& keep);

  bool on() const { return on_; }

  // An address text: unchanged when off, empty or not an address
  // (surrounding blanks and square brackets are ignored when parsing), or
  // the kept public address; else its alias ("lan-1", "cgnat-1",
  // "203.0.x.1", "2001:db8:…:1").
  std::string ip(std::string_view text);
  std::string ip(const IpAddr& addr);
  // How a target is named: its label or address when off; when on, an
  // address never a host name, and "target" when nothing is known.
  std::string targetName(const IpAddr& dst, const model::Target& t);
  // Free text with every address in it (also one followed by ":port")
  // replaced by its alias.
  std::string text(std::string_view s);
  // Hop rows with every address aliased and host names and aliases removed.
  std::vector<model::Hop> hops(std::vector<model::Hop> list);
  // A round with the address of every entry aliased, in place.
  void sample(model::Sample& s);
  // A probing configuration with the addresses in its texts aliased: the
  // interface may name a local source address.
  model::Config config(model::Config c);

 private:
  std::string alias(const IpAddr& a);

  bool on_;
  IpAddr keep_;
  std::map<IpAddr, std::string> m_;
  std::map<std::string, int> count_;
};

}  // namespace tarnd::core

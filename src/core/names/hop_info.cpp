/*
 * Prints a HopInfo as one line in braces, empty fields included, so that two differing values can
 * be compared by eye.
 */
#include "core/names/hop_info.h"

#include <ostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tarnd::core {

void PrintTo(const HopInfo& i, std::ostream* os) {
  *os << fmt::format("{{ip={} name={} asn={} asName={} prefix={} country={} peers=[{}] scope={}}}",
                     i.ip, i.name, i.asn, i.asName, i.prefix, i.country, fmt::join(i.peers, " "),
                     i.scope);
}

}  // namespace tarnd::core

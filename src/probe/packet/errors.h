// The failures of the packet parsers, recognised by identity (err.Is(...)).
#pragma once

#include "base/error.h"

namespace tarnd::probe {

// The buffer ends before a header or a field that must be present.
extern const Error kErrPacketTooShort;
// An IP header whose version is not the one the caller expects.
extern const Error kErrWrongIPVersion;
// An IPv4 packet handed to the ICMP parser that carries another protocol.
extern const Error kErrNotICMP;

}  // namespace tarnd::probe

/*
 * Defines the parsers' error objects; the included extern declarations give these constants
 * external linkage.
 */
#include "probe/packet/errors.h"

namespace tarnd::probe {

const Error kErrPacketTooShort("probe: packet too short");
const Error kErrWrongIPVersion("probe: not an IP packet of the expected version");
const Error kErrNotICMP("probe: not an ICMP message");

}  // namespace tarnd::probe

// Turning what the Linux sockets hand us into the matching core's inputs:
// a parsed ICMP message read on an ICMP socket, or an error-queue record
// read from a probe socket. Pure functions.
#pragma once

#include <optional>

#include "base/wall_time.h"
#include "probe/match/answer.h"
#include "probe/packet/icmp.h"
#include "probe/sock/cmsg.h"

namespace tarnd::probe {

// The fields of a parsed message, as icmpAnswer takes them.
icmpFields fieldsOf(const Message& m);

// The answer an error-queue record describes: Kind and Code from the ICMP
// type and code, From = the reporting node, QuotedDst = the probe's
// destination, MTU from "fragmentation needed" / "packet too big".
// nullopt unless the record came from an ICMP message that answers probes.
std::optional<answerInfo> errQueueInfo(const RecvMeta& meta, WallTime at);

}  // namespace tarnd::probe

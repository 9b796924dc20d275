// The routing table over rtnetlink (Linux): a dump of every table's routes
// and of the interface names, read from a netlink socket of the calling
// thread's network namespace, without running a program. The answers are
// decoded into the same Route texts as iproute2's JSON output, so either
// source feeds the same choice of the default route.
//
// The decoders take the kernel's bytes as outside input: any datagram gives
// routes, an end, or an error, never a read past its end.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sysnet/routes.h"

namespace tarnd::sysnet {

// Interface index to name.
using LinkNames = std::map<uint32_t, std::string>;

// Every unicast route of every table and family, without the local table
// and the route cache, in the kernel's order (what "ip -j route show table
// all" prints). Fails when the socket cannot be had or the kernel answers
// with an error; gives up after a few seconds without an answer.
Expected<std::vector<Route>> NetlinkRoutes();

// One datagram of a dump's answer: calls `each` with the type and payload
// of every message of the dump `seq`. True when the dump's end was in it,
// false when more follows; an error reported by the kernel (its errno
// text) or a message that does not fit the datagram fails.
using NetlinkMessageFunc = std::function<void(uint16_t type, std::span<const uint8_t> payload)>;
Expected<bool> WalkNetlinkDump(std::span<const uint8_t> datagram, uint32_t seq,
                               const NetlinkMessageFunc& each);

// The payload of an RTM_NEWLINK message: its index and name, when it has
// both.
std::optional<std::pair<uint32_t, std::string>> DecodeLink(std::span<const uint8_t> payload);

// The payload of an RTM_NEWROUTE message as a Route; none for routes
// that "ip route show" leaves out or that the choice ignores (not unicast,
// the local table, cached clones, neither IPv4 nor IPv6). An interface
// missing from `names` is called "if<index>".
std::optional<Route> DecodeRoute(std::span<const uint8_t> payload, const LinkNames& names);

}  // namespace tarnd::sysnet

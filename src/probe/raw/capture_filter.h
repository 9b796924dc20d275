// The classic BPF program that a capture socket runs in the kernel, so that
// only the destination's answers to raw TCP probes reach the prober.
//
// Pure; thread-safe. The program is built for frames whose IP header starts
// `linkLen` bytes in (14 after an Ethernet header, 0 for raw IP links).
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <vector>

namespace tarnd::probe {

// Source ports of raw probes (classic pool and Paris flows) lie here; the
// kernel's own connections must never use them (see localPortRange).
inline constexpr uint16_t kRawPortLow = 16384;
inline constexpr uint16_t kRawPortHigh = 32767;

// Accepts, with `snap` bytes captured: IPv4 TCP segments that are not later
// fragments, and IPv6 TCP segments directly after the fixed header, whose
// destination port lies in [low, high]; also IPv6 packets whose next header
// is an extension header (hop-by-hop, routing, fragment, destination
// options), which the kernel cannot walk in a fixed program: user space
// walks them and drops what is not ours. Everything else is dropped.
std::vector<sock_filter> tcpCaptureFilter(uint32_t linkLen, uint16_t low, uint16_t high,
                                          uint32_t snap);

// A program that drops every packet: for send-only raw sockets, which the
// kernel would otherwise hand a copy of every incoming segment.
std::vector<sock_filter> dropAllFilter();

}  // namespace tarnd::probe

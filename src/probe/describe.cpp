/*
 * Turns what opening the sockets showed into the capability report. The flags come first, then a
 * method text for each usable protocol, then the notes, and that order matters because texts and
 * notes test flags set above them. Nothing is opened here and the result depends on the argument
 * alone. linuxProber::open() fills the inputs and stores the result as the prober's caps.
 */
#include "probe/describe.h"

#include <fmt/format.h>

#include "probe/request.h"

namespace tarnd::probe {

probe::Caps describe(const capsInputs& in) {
  probe::Caps c;
  const bool icmp4 = !in.icmp4Err;
  const bool icmp6 = !in.icmp6Err;
  c.ICMP = icmp4 || icmp6;
  c.ParisICMP = c.ICMP;
  // A family's UDP answers need that family's raw ICMP socket here, so the two are paired: with
  // just icmp4 and udp6 good, UDP is false. In the other branch the same inputs make UDP true.
  if (in.icmpRaw) {
    c.TCP = c.ICMP;
    c.UDP = (icmp4 && in.udp4) || (icmp6 && in.udp6);
    c.IPv6 = icmp6;
  } else {
    c.TCP = in.tcp;
    c.UDP = in.udp4 || in.udp6;
    c.IPv6 = icmp6 || in.udp6;
  }
  c.ParisUDP = in.raw;
  c.ParisTCP = in.raw && in.capture;
  c.Paris = c.ICMP || in.raw;
  c.Privileged = in.raw;

  if (c.ICMP) {
    c.Methods[std::string(kProtoICMP)] =
        in.icmpRaw ? "raw ICMP socket (root); TTL and DF set per socket (IP_TTL, IP_MTU_DISCOVER); "
                     "every ICMP answer is read there"
                   : "datagram ICMP socket (SOCK_DGRAM/IPPROTO_ICMP, no root); TTL and DF set per "
                     "socket (IP_TTL, IP_MTU_DISCOVER); router answers from the socket's error queue";
  }
  if (c.UDP) {
    std::string m = in.icmpRaw
                        ? "UDP socket with IP_TTL; answers read on the raw ICMP socket, matched by "
                          "quoted ports (classic)"
                        : "UDP socket with IP_TTL; answers read from the socket's error queue "
                          "(IP_RECVERR), matched by quoted ports (classic)";
    if (c.ParisUDP) m += "; Paris: raw socket, constant ports, checksum identifies the probe";
    c.Methods[std::string(kProtoUDP)] = std::move(m);
  }
  // Tested before c.TCP, since both can be true and raw SYN is then the method Send() picks.
  if (c.ParisTCP) {
    c.Methods[std::string(kProtoTCP)] =
        "raw SYN (root) + packet capture of SYN-ACK/RST on the route's interface; RST after SYN-ACK";
  } else if (c.TCP) {
    c.Methods[std::string(kProtoTCP)] =
        in.icmpRaw ? "connect() with IP_TTL; hops from the raw ICMP socket; an open port completes "
                     "the handshake and is reset (SO_LINGER 0)"
                   : "connect() with IP_TTL (no root); hops from the socket's error queue "
                     "(IP_RECVERR); an open port completes the handshake and is reset (SO_LINGER 0)";
  }

  // At most one of these two notes appears: the first needs in.raw false, the second needs it
  // true.
  if (in.privilegedRequested && !in.raw) {
    c.Notes.push_back(fmt::format(
        "Privileged mode requested but raw sockets were refused ({}): TCP uses connect() and "
        "Paris UDP is unavailable",
        in.rawErr ? in.rawErr->message() : std::string("unknown error")));
  } else if (in.raw && !in.capture) {
    c.Notes.push_back(fmt::format(
        "Packet capture unavailable ({}): TCP uses connect() instead of raw SYN",
        in.captureErr ? in.captureErr->message() : std::string("unknown error")));
  }
  c.Notes.insert(c.Notes.end(), in.rawNotes.begin(), in.rawNotes.end());
  if (!c.ICMP) {
    // ICMP is false only when both families failed, so icmp4Err holds a value here. The IPv6 error
    // is not shown.
    c.Notes.push_back(fmt::format("ICMP: datagram ICMP sockets refused ({})",
                                  in.icmp4Err->message()));
    // With raw ICMP sockets, UDP and TCP are both false once ICMP is, so this note appears only in
    // error-queue mode, as its text assumes.
    if (c.UDP || c.TCP) {
      c.Notes.push_back(
          "ICMP echo probes are unavailable here; UDP and TCP probes still show every hop (routers' "
          "answers come from each probe socket's error queue)");
    }
  }
  if (c.TCP && !c.ParisTCP) {
    c.Notes.push_back(
        "TCP without the service uses connect(): an open destination port sees a completed "
        "handshake (immediately reset), not a bare SYN");
    c.Notes.push_back(
        "TCP without the service: one SYN per probe — the connect is abandoned before Linux "
        "would retransmit the SYN, so a destination slower than about 850 ms counts as lost "
        "(routers' answers still count)");
  }
  if (!in.raw) {
    c.Notes.push_back("Paris: ICMP only without the service (UDP and TCP Paris need raw sockets)");
  }
  if (c.IPv6 && in.dontFrag6Refused) {
    c.Notes.push_back(
        "ICMPv6: DF (IPV6_DONTFRAG) is refused on datagram ICMPv6 sockets here; ICMPv6 probes "
        "with DF fail (IPv6 routers never fragment, only this host would)");
  }
  return c;
}

}  // namespace tarnd::probe

/*
 * Builds classic BPF programs as plain instruction lists, which the caller attaches to a socket.
 * The capture program branches on the IP version, checks protocol and destination port, and ends
 * in a return whose value is the number of bytes to keep, 0 meaning drop. Jumps are relative and
 * forward, so adding or removing an instruction means recounting each jump that crosses it.
 */
#include "probe/raw/capture_filter.h"

#include "probe/packet/wire.h"

namespace tarnd::probe {

using namespace wire;

namespace {

sock_filter Stmt(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }
sock_filter Jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
  return BPF_JUMP(code, k, jt, jf);
}

}  // namespace

// Both port bounds are inclusive: below low drops, above high drops. With linkLen 14 and a 20-byte
// IPv4 header, X is 20 and the port is read at 14 + 20 + 2 = 36; for IPv6 it is at 14 + 40 + 2 =
// 56. A load past the end of the packet ends the program and drops it.
std::vector<sock_filter> tcpCaptureFilter(uint32_t linkLen, uint16_t low, uint16_t high,
                                          uint32_t snap) {
  const uint32_t L = linkLen;
  // Jump offsets count instructions after the next one; the targets are
  // named in the comments (#22 drops, #23 and #11 accept).
  return {
      /* 0*/ Stmt(BPF_LD | BPF_B | BPF_ABS, L + kIPv4VersionIHL),
      /* 1*/ Stmt(BPF_ALU | BPF_RSH | BPF_K, 4),
      /* 2*/ Jump(BPF_JMP | BPF_JEQ | BPF_K, 4, 0, 9),  // IPv6 and others: #12
      /* 3*/ Stmt(BPF_LD | BPF_B | BPF_ABS, L + kIPv4Proto),
      /* 4*/ Jump(BPF_JMP | BPF_JEQ | BPF_K, kProtoTCP, 0, 17),
      /* 5*/ Stmt(BPF_LD | BPF_H | BPF_ABS, L + kIPv4FlagsFrag),
      /* 6*/ Jump(BPF_JMP | BPF_JSET | BPF_K, kIPv4FragOffsetMask, 15, 0),  // later fragment
      /* 7*/ Stmt(BPF_LDX | BPF_B | BPF_MSH, L),  // X = IPv4 header length
      /* 8*/ Stmt(BPF_LD | BPF_H | BPF_IND, L + kTCPDstPort),
      /* 9*/ Jump(BPF_JMP | BPF_JGE | BPF_K, low, 0, 12),
      /*10*/ Jump(BPF_JMP | BPF_JGT | BPF_K, high, 11, 0),
      /*11*/ Stmt(BPF_RET | BPF_K, snap),
      /*12*/ Jump(BPF_JMP | BPF_JEQ | BPF_K, 6, 0, 9),  // A still holds the version
      /*13*/ Stmt(BPF_LD | BPF_B | BPF_ABS, L + kIPv6NextHeader),
      /*14*/ Jump(BPF_JMP | BPF_JEQ | BPF_K, kProtoTCP, 0, 3),  // extension headers: #18
      /*15*/ Stmt(BPF_LD | BPF_H | BPF_ABS, L + kIPv6HeaderLen + kTCPDstPort),
      /*16*/ Jump(BPF_JMP | BPF_JGE | BPF_K, low, 0, 5),
      /*17*/ Jump(BPF_JMP | BPF_JGT | BPF_K, high, 4, 5),
      /*18*/ Jump(BPF_JMP | BPF_JEQ | BPF_K, kProtoHopByHop, 4, 0),
      /*19*/ Jump(BPF_JMP | BPF_JEQ | BPF_K, kProtoRouting, 3, 0),
      /*20*/ Jump(BPF_JMP | BPF_JEQ | BPF_K, kProtoDstOpts, 2, 0),
      /*21*/ Jump(BPF_JMP | BPF_JEQ | BPF_K, kProtoFragment, 1, 0),
      /*22*/ Stmt(BPF_RET | BPF_K, 0),
      /*23*/ Stmt(BPF_RET | BPF_K, snap),
  };
}

std::vector<sock_filter> dropAllFilter() { return {Stmt(BPF_RET | BPF_K, 0)}; }

}  // namespace tarnd::probe

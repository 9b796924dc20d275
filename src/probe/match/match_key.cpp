/*
 * Builds and hashes the keys that tie an answer to its probe, bringing addresses to one form first
 * so that sender and receiver arrive at equal keys.
 */
#include "probe/match/match_key.h"

namespace tarnd::probe {
namespace {

matchKey portKey(uint8_t proto, const IpAddr& dst, uint16_t sport, uint16_t dport, uint32_t c) {
  matchKey k;
  IpAddr d = addrKey(dst);
  k.proto = proto;
  k.v6 = d.is6();
  auto bytes = d.bytes();
  k.dst_len = static_cast<uint8_t>(bytes.size());
  std::memcpy(k.dst.data(), bytes.data(), bytes.size());
  k.a = sport;
  k.b = dport;
  k.c = c;
  return k;
}

// 64-bit mix (the finaliser of SplitMix64): cheap and spreads every input
// bit over the result, so keys that differ in one port land apart.
inline uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

IpAddr matchKey::Dst() const { return IpAddr::FromBytes({dst.data(), dst_len}); }

size_t matchKeyHash::operator()(const matchKey& k) const noexcept {
  uint64_t lo, hi;
  // Reads all 16 bytes even for IPv4; the tail must stay zero, as matchKey initialises it, or
  // equal destinations would hash apart.
  std::memcpy(&lo, k.dst.data(), 8);
  std::memcpy(&hi, k.dst.data() + 8, 8);
  uint64_t h = (uint64_t{k.proto} << 56) ^ (uint64_t{k.v6} << 48) ^ (uint64_t{k.dst_len} << 40) ^
               (uint64_t{k.a} << 16) ^ k.b;
  h = Mix(h ^ (uint64_t{k.c} << 20));
  h = Mix(h ^ lo);
  h = Mix(h ^ hi);
  return static_cast<size_t>(h);
}

IpAddr addrKey(const IpAddr& addr) { return addr.WithoutZone().Unmap(); }

matchKey udpKey(const IpAddr& dst, uint16_t sport, uint16_t dport, uint32_t c) {
  return portKey(kKeyProtoUDP, dst, sport, dport, c);
}

matchKey tcpKey(const IpAddr& dst, uint16_t sport, uint16_t dport, uint32_t c) {
  return portKey(kKeyProtoTCP, dst, sport, dport, c);
}

// Leaves the destination empty, so probes to different targets with the same id and sequence share
// a key.
matchKey echoKey(bool ipv6, uint16_t id, uint16_t seq) {
  matchKey k;
  k.proto = kKeyProtoEcho;
  k.v6 = ipv6;
  k.a = id;
  k.b = seq;
  return k;
}

}  // namespace tarnd::probe

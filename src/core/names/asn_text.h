// The IP-to-ASN mapping service over DNS TXT: the query names and the
// parsers of its answers, and the hygiene applied to names that come from
// DNS (outside text): every text kept is cleaned and bounded where it
// enters. Pure functions; the answers are untrusted bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"

namespace tarnd::core {

// The public mapping service's zone.
inline constexpr std::string_view kDefaultASNZone = "asn.cymru.com";

enum class asnQuery { kOrigin, kPeer };

// The TXT name asking for the origin (IPv4: reversed octets + "origin";
// IPv6: reversed nibbles + "origin6") or, IPv4 only, the neighbours ("peer")
// of `addr`, below `zone`. Empty for an invalid address or a peer query of
// an IPv6 address. An IPv4 address in IPv6 form is taken as IPv4.
std::string asnQueryName(const IpAddr& addr, asnQuery kind, std::string_view zone);
// "AS<n>." + zone.
std::string asNameQueryName(int64_t asn, std::string_view zone);

struct asnOrigin {
  int64_t asn = 0;
  std::string prefix;
  std::string country;
};

// What a real answer holds at most. A record beyond these bounds makes the
// answer unreadable: nothing of it is kept.
inline constexpr size_t kMaxPrefixText = 50;  // the longest IPv6 prefix text is 49
inline constexpr size_t kMaxASNameBytes = 256;
inline constexpr size_t kMaxPeers = 64;

// Fails with kErrNoASData when no record carries an AS number, and with
// kErrUnreadableASData when one that does holds a prefix text longer than
// kMaxPrefixText (after cleanDnsText) or a country that is neither empty
// nor two ASCII letters.
extern const Error kErrNoASData;          // "no AS data"
extern const Error kErrUnreadableASData;  // "unreadable AS data"

// Records "AS… | prefix | CC | …": the record with the longest prefix
// length wins (the first on a tie; an unparsable prefix counts as 0). The
// prefix is cleaned (cleanDnsText).
[[nodiscard]] Expected<asnOrigin> parseOrigin(const std::vector<std::string>& records);
// The fifth field of the first record with more than four fields, cleaned
// (cleanDnsText); empty when none or when longer than kMaxASNameBytes.
std::string parseASName(const std::vector<std::string>& records);
// Every decimal number of every record's first field, in order; empty when
// there are more than kMaxPeers.
std::vector<int64_t> parsePeers(const std::vector<std::string>& records);

// Outside text as it may be kept and shown: `text` without control
// characters (code points below 32 and 127 … 159), bidirectional formatting
// characters (U+061C, U+200E, U+200F, U+202A … U+202E, U+2066 … U+2069),
// the byte order mark U+FEFF, double quotes, backslashes and backquotes,
// decoded as UTF-8 (an invalid byte is dropped), trimmed of spaces. Valid
// UTF-8 stays valid.
std::string cleanDnsText(std::string_view text);
// True for a host name of letters, digits, hyphens and dots (labels of
// 1 … 63 characters), at most 253 characters in all.
bool validReverseName(std::string_view name);

}  // namespace tarnd::core

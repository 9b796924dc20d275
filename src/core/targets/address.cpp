/*
 * Parses what a user typed as a target into a host or IP address, an optional forced family and an
 * optional label. ParseAddress peels the text in a fixed order: label, family prefix, URL,
 * brackets, trailing dot. What is left is tried as an IP address and then as a host name, and
 * failures carry the kErrBadAddress code.
 */
#include "core/targets/address.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/quote.h"
#include "core/engine/errors.h"

namespace tarnd::core {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Only `s` is folded, so `prefix` must be given in lower case.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The host of a URL ("https://user@[2001:db8::1]:8443/x" -> "2001:db8::1"),
// or nothing when the text has no usable authority.
std::optional<std::string> UrlHost(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == 0 || scheme_end == std::string_view::npos) return std::nullopt;
  for (char c : url.substr(0, scheme_end)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Cuts at the last '@', so a user part that itself contains '@' is dropped whole.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  // Brackets are handled before the port, because the colons inside an IPv6 address would
  // otherwise be taken for the port separator.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

Error BadAddress(std::string message) { return CodedError(kErrBadAddress, std::move(message)); }

}  // namespace

// Checks each dot-separated label: 1 to 63 characters, no hyphen at either end, underscores
// allowed. An empty label fails, so "a..b" and "a." are both refused.
bool validHostname(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

Expected<ParsedAddress> ParseAddress(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return Fail(BadAddress("enter a host name or an IP address"));
  // Measured on the whole trimmed text, label included.
  if (text.size() > kMaxAddressBytes) {
    return Fail(BadAddress(fmt::format("the address is longer than {} characters", kMaxAddressBytes)));
  }
  ParsedAddress out;
  std::string_view addr = text;
  std::string label;
  // The first space starts the label, then a tab or comma within the first word moves the rest of
  // that word in front of it. "host,foo bar" gives the address "host" and the label "foo bar".
  if (size_t sp = text.find(' '); sp != std::string_view::npos) {
    addr = text.substr(0, sp);
    label = std::string(text.substr(sp + 1));
  }
  if (size_t cut = addr.find_first_of("\t,"); cut != std::string_view::npos) {
    std::string tail(addr.substr(cut + 1));
    addr = addr.substr(0, cut);
    label = label.empty() ? tail : tail + " " + label;
  }
  // Trimming also removes the space left in front when the separator was a comma and a space, as
  // in "host, foo".
  out.Label = std::string(Trim(label));

  if (HasPrefixFold(addr, "ipv4:") || HasPrefixFold(addr, "ipv6:")) {
    // Index 3 is the digit of "ipv4:" or "ipv6:".
    out.Family = std::string(1, addr[3]);
    out.Forced = true;
    addr.remove_prefix(5);
  }
  std::string host(addr);
  if (host.find("://") != std::string::npos) {
    // If no host can be extracted, the text stays as it is, and validHostname refuses its colon
    // and slashes.
    if (auto h = UrlHost(host)) host = *h;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Drops the root dot of "example.com.", which validHostname would see as an empty label.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return Fail(BadAddress("enter a host name or an IP address"));

  if (std::optional<IpAddr> ip = IpAddr::Parse(host)) {
    IpAddr a = ip->Unmap();
    if (out.Family == "4" && !a.is4()) {
      return Fail(BadAddress(fmt::format("{} is not an IPv4 address", host)));
    }
    if (out.Family == "6" && !a.is6()) {
      return Fail(BadAddress(fmt::format("{} is not an IPv6 address", host)));
    }
    out.IP = a;
    out.Host = a.ToString();
    // An IP address settles the family itself; Forced still tells whether a prefix asked for it.
    out.Family = a.is4() ? "4" : "6";
    return out;
  }
  if (!validHostname(host)) {
    return Fail(BadAddress(fmt::format("{} is not a valid host name or IP address", Quote(host))));
  }
  // A name is stored in lower case, and its family stays unset unless a prefix gave one.
  out.Host = Lower(host);
  return out;
}

}  // namespace tarnd::core

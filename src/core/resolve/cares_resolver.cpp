/*
 * Resolves host names, reverse names and TXT records through c-ares, turning its callback
 * interface into blocking calls. A lookup makes its own Channel, starts one query with a pointer
 * to a State on the stack, and lets Channel::Run poll the sockets until the callback sets done.
 * Run also enforces the deadline and the context, and LookupError turns c-ares status codes into
 * errors. Once a query has started, Run must be called before the function returns: it leaves no
 * callback pending that could write into a State that is gone.
 */
#include "core/resolve/cares_resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "core/resolve/nibbles.h"

namespace tarnd::core {

// LookupError attaches these two as causes, which lets callers tell a missing name from a missing
// answer without reading the message.
const Error kErrNoSuchHost("no such host");
const Error kErrLookupTimeout("i/o timeout");

namespace {

using Clock = std::chrono::steady_clock;
// The longest single wait in poll, and so about how long an ended context can go unnoticed.
constexpr auto kMaxPollSlice = std::chrono::milliseconds(100);

void InitLibrary() {
  // Lookups may start on several threads, so call_once guards the global setup of c-ares.
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// One channel for one lookup; the query's callback fills the state.
class Channel {
 public:
  Channel(const CaresOptions& opts, std::chrono::nanoseconds limit) {
    InitLibrary();
    ares_options o{};
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    // At least one try, which also keeps the division below from failing on zero.
    int tries = std::max(1, opts.tries);
    auto per_try = std::chrono::duration_cast<std::chrono::milliseconds>(limit) / tries;
    // The limit is shared among the tries: 3 s with 2 tries gives 1500 ms each. The lower bound of
    // 50 ms can exceed the share, so the total time is bounded by the deadline in Run.
    o.timeout = static_cast<int>(std::clamp<int64_t>(per_try.count(), 50, 30'000));
    o.tries = tries;
    char lookups[] = "b";
    if (!opts.servers.empty()) {
      // With servers given, "b" restricts lookups to DNS, leaving out the hosts file, and the
      // empty domain list stops search suffixes from being added. Without servers the system
      // configuration stays in force.
      mask |= ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS;
      o.lookups = lookups;
      o.domains = nullptr;
      o.ndomains = 0;
    }
    status_ = ares_init_options(&ch_, &o, mask);
    // The server list can only be set on an initialised channel. Its result replaces status_, so
    // init_status covers both steps.
    if (status_ == ARES_SUCCESS && !opts.servers.empty()) {
      std::string csv;
      for (const std::string& s : opts.servers) {
        if (!csv.empty()) csv += ",";
        csv += s;
      }
      status_ = ares_set_servers_ports_csv(ch_, csv.c_str());
    }
  }
  ~Channel() {
    // The handle stays null when initialisation fails, but exists when only the server list was
    // refused.
    if (ch_ != nullptr) ares_destroy(ch_);
  }
  // The channel handle has a single owner; a copy would destroy it twice.
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  int init_status() const { return status_; }
  ares_channel get() { return ch_; }

  // Drives the channel until `done` turns true, the context ends or the
  // deadline passes; in the latter cases the queries are cancelled (their
  // callbacks run with ARES_ECANCELLED) and false is returned.
  bool Run(const Context& ctx, Clock::time_point deadline, const bool& done) {
    // done refers to the flag in the caller's State, which the callback sets during
    // ares_process_fd. It may already be true on entry when c-ares answers at once, and then
    // nothing is polled.
    while (!done) {
      if (ctx.Done() || Clock::now() >= deadline) {
        // Cancelling runs the callback before returning, so the caller's State is still alive at
        // that point.
        ares_cancel(ch_);
        return false;
      }
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      // The result is a bit mask that tells for each slot whether c-ares wants to read or write;
      // unused slots are left out of the poll list.
      int bits = ares_getsock(ch_, socks, ARES_GETSOCK_MAXNUM);
      pollfd fds[ARES_GETSOCK_MAXNUM];
      int n = 0;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short ev = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
        if (ev == 0) continue;
        fds[n++] = pollfd{socks[i], ev, 0};
      }
      // Never more than 100 ms, so the wait fits into tv_usec and tv_sec can stay 0.
      auto slice = std::min<Clock::duration>(kMaxPollSlice, deadline - Clock::now());
      timeval max_tv{0, static_cast<suseconds_t>(
                            std::chrono::duration_cast<std::chrono::microseconds>(slice).count())};
      timeval tv{};
      // Gives the shorter of our slice and the time until c-ares has to retry or give up a query.
      timeval* t = ares_timeout(ch_, &max_tv, &tv);
      // Rounded up, so 1500 µs becomes 2 ms. Rounding down would turn the last fraction of a
      // millisecond into a busy loop.
      int ms = t ? static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000) : 0;
      // A deadline passed since the check above can make the value negative, which poll would take
      // as waiting without limit.
      int rc = ::poll(fds, static_cast<nfds_t>(n), std::max(ms, 0));
      if (rc <= 0) {
        // Without ready sockets c-ares still has to be called, because it handles its timeouts and
        // retries here.
        ares_process_fd(ch_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        continue;
      }
      for (int i = 0; i < n; ++i) {
        // Errors and hang-ups count as readable, so that c-ares reads the socket and finds the
        // failure itself.
        ares_socket_t r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
        ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
        if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(ch_, r, w);
      }
    }
    return true;
  }

 private:
  ares_channel ch_ = nullptr;
  int status_ = ARES_SUCCESS;
};

Error LookupError(std::string_view name, int status) {
  // A name that exists without records of the requested type is reported like a missing name.
  if (status == ARES_ENOTFOUND || status == ARES_ENODATA) {
    return Error(fmt::format("lookup {}: no such host", name), kErrNoSuchHost);
  }
  // A cancelled query counts as a timeout, whether the deadline or the context ended it.
  if (status == ARES_ETIMEOUT || status == ARES_ECANCELLED) {
    return Error(fmt::format("lookup {}: i/o timeout", name), kErrLookupTimeout);
  }
  return Error(fmt::format("lookup {}: {}", name, ares_strerror(status)));
}

// "d.c.b.a.in-addr.arpa" or the 32 nibbles reversed + "ip6.arpa".
std::string ReverseName(const IpAddr& ip) {
  auto b = ip.bytes();
  if (ip.is4()) return fmt::format("{}.{}.{}.{}.in-addr.arpa", b[3], b[2], b[1], b[0]);
  return reversedNibbles(ip) + "ip6.arpa";
}

Clock::time_point DeadlineOf(std::chrono::nanoseconds limit) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
}

}  // namespace

// Reads a comma-separated server list from the environment. Empty entries are skipped, so "a,,b"
// gives two servers; an unset or empty variable gives none, and Channel then uses the system
// configuration.
CaresOptions SystemCaresOptions() {
  CaresOptions o;
  const char* env = std::getenv(std::string(kDnsServersEnv).c_str());
  std::string_view list = env != nullptr ? env : "";
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view one = list.substr(0, comma);
    if (!one.empty()) o.servers.emplace_back(one);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return o;
}

CaresResolver::CaresResolver(CaresOptions opts) : opts_(std::move(opts)) {}

Expected<std::vector<IpAddr>> CaresResolver::LookupNetIP(const Context& ctx,
                                                         std::string_view network,
                                                         std::string_view host,
                                                         std::chrono::nanoseconds limit) {
  std::string name(host);
  // Anything other than "ip4" or "ip6" asks for both families.
  int family = network == "ip4" ? AF_INET : network == "ip6" ? AF_INET6 : AF_UNSPEC;
  Channel ch(opts_, limit);
  if (ch.init_status() != ARES_SUCCESS) return Fail(LookupError(name, ch.init_status()));
  struct State {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<IpAddr> addrs;
  } st;
  ares_addrinfo_hints hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  ares_getaddrinfo(
      ch.get(), name.c_str(), nullptr, &hints,
      [](void* arg, int status, int, ares_addrinfo* res) {
        // The callback must be a plain function pointer and can't capture, so the State arrives
        // through arg.
        auto* s = static_cast<State*>(arg);
        s->done = true;
        s->status = status;
        if (res == nullptr) return;
        for (ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
          IpAddr a;
          if (n->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
            a = IpAddr::FromBytes({reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4});
          } else if (n->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
            a = IpAddr::FromBytes({reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16});
          }
          // An entry of another family leaves the address invalid and is dropped. Duplicates are
          // dropped too, keeping the order of the answer.
          if (a.valid() && std::find(s->addrs.begin(), s->addrs.end(), a) == s->addrs.end()) {
            s->addrs.push_back(a);
          }
        }
        // The callback owns the result list and has to free it; the addresses were copied out
        // above.
        ares_freeaddrinfo(res);
      },
      &st);
  if (!ch.Run(ctx, DeadlineOf(limit), st.done)) return Fail(LookupError(name, ARES_ETIMEOUT));
  if (st.status != ARES_SUCCESS) return Fail(LookupError(name, st.status));
  // Success without a usable address is still an error, so a returned list has at least one entry.
  if (st.addrs.empty()) return Fail(LookupError(name, ARES_ENODATA));
  return st.addrs;
}

Expected<std::vector<std::string>> CaresResolver::LookupAddr(const Context& ctx,
                                                             const IpAddr& addr,
                                                             std::chrono::nanoseconds limit) {
  std::string text = addr.ToString();
  Channel ch(opts_, limit);
  if (ch.init_status() != ARES_SUCCESS) return Fail(LookupError(text, ch.init_status()));
  // A PTR query of our own rather than ares_gethostbyaddr, which reports
  // every failure (a timeout, a server failure) as "not found": callers
  // must tell "this name does not exist" from "no answer".
  struct State {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<std::string> names;
    IpAddr plain;
  } st;
  // The zone has no place in a reverse name. Error messages keep the address as it was passed in.
  st.plain = addr.WithoutZone();
  std::string query = ReverseName(st.plain);
  ares_query(
      ch.get(), query.c_str(), ns_c_in, ns_t_ptr,
      [](void* arg, int status, int, unsigned char* abuf, int alen) {
        auto* s = static_cast<State*>(arg);
        s->done = true;
        s->status = status;
        if (status != ARES_SUCCESS) return;
        hostent* h = nullptr;
        auto bytes = s->plain.bytes();
        // Parsing needs the address again to fill the host entry, which is why State carries it.
        // The status is overwritten, so a malformed answer is reported as a failure.
        s->status = ares_parse_ptr_reply(abuf, alen, bytes.data(), static_cast<int>(bytes.size()),
                                         s->plain.is4() ? AF_INET : AF_INET6, &h);
        if (s->status != ARES_SUCCESS || h == nullptr) return;
        // Drops the final dot of a full name, so "a.example." and "a.example" count as one.
        auto add = [&](const char* n) {
          std::string name(n);
          if (!name.empty() && name.back() == '.') name.pop_back();
          if (!name.empty() && std::find(s->names.begin(), s->names.end(), name) == s->names.end()) {
            s->names.push_back(name);
          }
        };
        if (h->h_name != nullptr) add(h->h_name);
        // An address can have several names. The main one may come again among the aliases, and
        // add then ignores it.
        for (char** a = h->h_aliases; a != nullptr && *a != nullptr; ++a) add(*a);
        ares_free_hostent(h);
      },
      &st);
  if (!ch.Run(ctx, DeadlineOf(limit), st.done)) return Fail(LookupError(text, ARES_ETIMEOUT));
  if (st.status != ARES_SUCCESS) return Fail(LookupError(text, st.status));
  // Unlike LookupNetIP, this doesn't turn an empty list into an error.
  return st.names;
}

Expected<std::vector<std::string>> CaresResolver::LookupTXT(const Context& ctx,
                                                            std::string_view name_view,
                                                            std::chrono::nanoseconds limit) {
  std::string name(name_view);
  Channel ch(opts_, limit);
  if (ch.init_status() != ARES_SUCCESS) return Fail(LookupError(name, ch.init_status()));
  struct State {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<std::string> records;
  } st;
  ares_query(
      ch.get(), name.c_str(), ns_c_in, ns_t_txt,
      [](void* arg, int status, int, unsigned char* abuf, int alen) {
        auto* s = static_cast<State*>(arg);
        s->done = true;
        s->status = status;
        if (status != ARES_SUCCESS) return;
        ares_txt_ext* txt = nullptr;
        s->status = ares_parse_txt_reply_ext(abuf, alen, &txt);
        // A TXT record is made of strings of at most 255 bytes, so 300 bytes arrive as 255 and 45.
        // record_start marks the first part of a record; the others are appended without a
        // separator.
        for (ares_txt_ext* t = txt; t != nullptr; t = t->next) {
          std::string part(reinterpret_cast<const char*>(t->txt), t->length);
          if (t->record_start || s->records.empty()) {
            s->records.push_back(std::move(part));
          } else {
            s->records.back() += part;
          }
        }
        if (txt != nullptr) ares_free_data(txt);
      },
      &st);
  if (!ch.Run(ctx, DeadlineOf(limit), st.done)) return Fail(LookupError(name, ARES_ETIMEOUT));
  if (st.status != ARES_SUCCESS) return Fail(LookupError(name, st.status));
  return st.records;
}

}  // namespace tarnd::core

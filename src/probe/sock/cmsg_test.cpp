// The control-data parser over buffers laid out with the C library's own
// CMSG_* macros, so the parser's offsets are checked against the system's.
#include "probe/sock/cmsg.h"

#include <arpa/inet.h>
#include <time.h>  // before linux/errqueue.h, which needs timespec

#include <linux/errqueue.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace tarnd::probe {
namespace {

using namespace std::chrono_literals;

// Builds a control buffer record by record.
class Cmsgs {
 public:
  template <typename T>
  Cmsgs& Add(int level, int type, const T& value) {
    return AddBytes(level, type, &value, sizeof value);
  }
  // Appends one record of n data bytes; n may be smaller than the record type calls for, which is
  // how the tests build short records. Earlier records must already have their length set, because
  // CMSG_NXTHDR steps by it.
  Cmsgs& AddBytes(int level, int type, const void* p, size_t n) {
    size_t off = buf_.size();
    // CMSG_SPACE counts header, data and trailing padding, so the next record starts aligned: an
    // int takes 16 + 4 + 4 = 24 bytes on 64-bit Linux. Growing may move the buffer, so the new
    // record is found again by its offset and no pointer is kept between calls.
    buf_.resize(off + CMSG_SPACE(n));
    msghdr msg{};
    msg.msg_control = buf_.data();
    msg.msg_controllen = buf_.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    while (reinterpret_cast<uint8_t*>(c) - buf_.data() < static_cast<ptrdiff_t>(off)) {
      c = CMSG_NXTHDR(&msg, c);
    }
    c->cmsg_level = level;
    c->cmsg_type = type;
    // CMSG_LEN leaves out the trailing padding: 20 for an int whose space is 24.
    c->cmsg_len = CMSG_LEN(n);
    std::memcpy(CMSG_DATA(c), p, n);
    return *this;
  }
  // The reference lives only as long as the builder, so a chain on a temporary Cmsgs must be
  // copied within the same expression, as the tables below do.
  std::vector<uint8_t>& bytes() { return buf_; }

 private:
  std::vector<uint8_t> buf_;
};

sockaddr_in V4(const char* text, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, text, &sa.sin_addr);
  return sa;
}

sockaddr_in6 V6(const char* text, uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  inet_pton(AF_INET6, text, &sa.sin6_addr);
  return sa;
}

// A view of the object's own bytes, not a copy: v must outlive the span.
template <typename T>
std::span<const uint8_t> Bytes(const T& v) {
  return {reinterpret_cast<const uint8_t*>(&v), sizeof v};
}

// The text must parse, since the result is dereferenced unchecked.
IpAddr A(const char* text) { return *IpAddr::Parse(text); }

TEST(Cmsg, TimestampsAndHopLimits) {
  const WallTime t = WallTime(1'700'000'000s + 123'456'789ns);
  timespec ts{1'700'000'000, 123'456'789};
  // The same instant cut to microseconds. It differs from ts by 789 ns, which shows which of the
  // two stamps was used.
  timeval tv{1'700'000'000, 123'456};
  int ttl = 61, hops = 62;

  Cmsgs both;
  both.Add(SOL_SOCKET, SCM_TIMESTAMPNS, ts).Add(IPPROTO_IP, IP_TTL, ttl);
  auto m = ParseCmsgs(both.bytes());
  EXPECT_EQ(m.kernel_time, t);
  EXPECT_EQ(m.hop_limit, 61);
  EXPECT_FALSE(m.err);

  Cmsgs v6;
  v6.Add(IPPROTO_IPV6, IPV6_HOPLIMIT, hops).Add(SOL_SOCKET, SCM_TIMESTAMP, tv);
  m = ParseCmsgs(v6.bytes());
  EXPECT_EQ(m.hop_limit, 62);
  EXPECT_EQ(m.kernel_time, WallTime(1'700'000'000s + 123'456us));

  // The nanosecond stamp wins over the microsecond one, in either order.
  Cmsgs order;
  // With the microsecond stamp last, a parser that let the latest record win would lose the 789
  // ns.
  order.Add(SOL_SOCKET, SCM_TIMESTAMPNS, ts).Add(SOL_SOCKET, SCM_TIMESTAMP, tv);
  EXPECT_EQ(ParseCmsgs(order.bytes()).kernel_time, t);
}

TEST(Cmsg, KernelTimeLengthsAndRanges) {
  struct Case {
    std::vector<int64_t> v64;  // two 64-bit fields when not empty
    std::vector<int32_t> v32;  // else two 32-bit fields
    bool nanos;
    WallTime want;
  } cases[] = {
      {{5, 7}, {}, true, WallTime(5s + 7ns)},
      {{5, 7}, {}, false, WallTime(5s + 7us)},
      {{}, {5, 7}, false, WallTime(5s + 7us)},
      {{5, 1'000'000'000}, {}, true, WallTime{}},
      {{5, 1'000'000}, {}, false, WallTime{}},
      {{-1, 0}, {}, true, WallTime{}},
      {{5, -1}, {}, true, WallTime{}},
      {{INT64_MAX, 0}, {}, true, WallTime{}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b;
    // Appends the native bytes of one field, so two int64_t values make the 16-byte form and two
    // int32_t values the 8-byte form.
    auto put = [&](const auto& v) {
      auto s = Bytes(v);
      b.insert(b.end(), s.begin(), s.end());
    };
    for (auto v : c.v64) put(v);
    for (auto v : c.v32) put(v);
    EXPECT_EQ(KernelTime(b, c.nanos), c.want) << b.size();
  }
  // Twelve is neither accepted length. The nonzero first byte makes sure that a zero result comes
  // from the length and not from the contents.
  uint8_t twelve[12] = {1};
  EXPECT_EQ(KernelTime(twelve, true), WallTime{});
}

TEST(Cmsg, ErrorQueueRecords) {
  // Mirrors the kernel's layout, where the offender's socket address directly follows the 16-byte
  // sock_extended_err. Both members align to 4 bytes, so no padding comes between them.
  struct V4Err {
    sock_extended_err ee;
    sockaddr_in offender;
  };
  struct V6Err {
    sock_extended_err ee;
    sockaddr_in6 offender;
  };
  V4Err ttl{{EHOSTUNREACH, SO_EE_ORIGIN_ICMP, ICMP_TIME_EXCEEDED, 0, 0, 0, 0},
            V4("10.66.2.2", 0)};
  // The fields are errno, origin, type, code, pad, info and data; the 1400 sits in info, where the
  // MTU is expected.
  V4Err mtu{{EMSGSIZE, SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, 0, 1400, 0},
            V4("10.66.3.2", 0)};
  V6Err port{{ECONNREFUSED, SO_EE_ORIGIN_ICMP6, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_NOPORT, 0,
              0, 0},
             V6("fd66:4::2", 0)};
  // An IPv4 answer on a dual-stack socket names the offender as mapped IPv6.
  V6Err mapped{{EHOSTUNREACH, SO_EE_ORIGIN_ICMP, ICMP_TIME_EXCEEDED, 0, 0, 0, 0},
               V6("::ffff:10.66.1.2", 0)};
  // Added without an address behind it, so the data ends after 16 bytes and the offender must stay
  // invalid.
  sock_extended_err local{EMSGSIZE, SO_EE_ORIGIN_LOCAL, 0, 0, 0, 1280, 0};

  // Named variables because the cases keep only views of them; a temporary would be gone before
  // the loop reads it.
  auto dst4 = V4("10.66.4.2", 33435);
  auto dst6 = V6("fd66:4::2", 33436);
  int ttl_value = 63;
  struct Case {
    const char* name;
    std::vector<uint8_t> control;
    // Empty in the mapped case, which therefore also expects an invalid dst and port 0.
    std::span<const uint8_t> msg_name;
    SockErr want;
    int hop_limit;
  } cases[] = {
      {"time exceeded",
       Cmsgs().Add(IPPROTO_IP, IP_RECVERR, ttl).Add(IPPROTO_IP, IP_TTL, ttl_value).bytes(),
       Bytes(dst4),
       {EHOSTUNREACH, 2, 11, 0, 0, 0, A("10.66.2.2"), A("10.66.4.2"), 33435},
       63},
      {"fragmentation needed", Cmsgs().Add(IPPROTO_IP, IP_RECVERR, mtu).bytes(), Bytes(dst4),
       {EMSGSIZE, 2, 3, 4, 1400, 0, A("10.66.3.2"), A("10.66.4.2"), 33435},
       0},
      {"port unreachable v6", Cmsgs().Add(IPPROTO_IPV6, IPV6_RECVERR, port).bytes(),
       Bytes(dst6),
       {ECONNREFUSED, 3, 1, 4, 0, 0, A("fd66:4::2"), A("fd66:4::2"), 33436},
       0},
      {"mapped offender", Cmsgs().Add(IPPROTO_IPV6, IPV6_RECVERR, mapped).bytes(), {},
       {EHOSTUNREACH, 2, 11, 0, 0, 0, A("10.66.1.2"), IpAddr(), 0},
       0},
      {"local, no offender", Cmsgs().Add(IPPROTO_IP, IP_RECVERR, local).bytes(), Bytes(dst4),
       {EMSGSIZE, 1, 0, 0, 1280, 0, IpAddr(), A("10.66.4.2"), 33435},
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseCmsgs(c.control, c.msg_name);
    // Must be fatal: the lines below dereference the optional.
    ASSERT_TRUE(m.err);
    EXPECT_EQ(m.err->errnum, c.want.errnum);
    EXPECT_EQ(m.err->origin, c.want.origin);
    EXPECT_EQ(m.err->type, c.want.type);
    EXPECT_EQ(m.err->code, c.want.code);
    EXPECT_EQ(m.err->info, c.want.info);
    EXPECT_EQ(m.err->offender, c.want.offender);
    EXPECT_EQ(m.err->dst, c.want.dst);
    EXPECT_EQ(m.err->dst_port, c.want.dst_port);
    // The first case has its TTL record after the error record, so 63 shows that the walk went on
    // past the error.
    EXPECT_EQ(m.hop_limit, c.hop_limit);
  }
}

TEST(Cmsg, MalformedDataKeepsWhatCameBefore) {
  int ttl = 64;
  timespec ts{100, 5};
  sock_extended_err ee{EHOSTUNREACH, SO_EE_ORIGIN_ICMP, 11, 0, 0, 0, 0};
  // Its size is the offset at which the second record starts in the buffers built by with_next.
  auto good = Cmsgs().Add(IPPROTO_IP, IP_TTL, ttl).bytes();
  auto with_next = [&](auto mutate) {
    auto b = Cmsgs().Add(IPPROTO_IP, IP_TTL, ttl).Add(SOL_SOCKET, SCM_TIMESTAMPNS, ts).bytes();
    mutate(b, good.size());
    return b;
  };
  // Overwrites cmsg_len, which is the first field of cmsghdr and a size_t in glibc, so `at` must
  // be the start of a record.
  auto set_len = [](std::vector<uint8_t>& b, size_t at, size_t len) {
    std::memcpy(b.data() + at, &len, sizeof len);
  };
  struct Case {
    const char* name;
    // On 64-bit Linux the whole buffer is 24 + 32 = 56 bytes, so a length of 4096 overruns it and
    // 3 is less than the 16-byte header. Cutting at 7 leaves a partial header; cutting at 20
    // leaves the header and 4 of the timespec's 16 bytes.
    std::vector<uint8_t> control;
  } cases[] = {
      {"length beyond the buffer", with_next([&](auto& b, size_t at) { set_len(b, at, 4096); })},
      {"length below the header", with_next([&](auto& b, size_t at) { set_len(b, at, 3); })},
      {"cut inside the next header", with_next([](auto& b, size_t at) { b.resize(at + 7); })},
      {"cut inside the next data", with_next([](auto& b, size_t at) { b.resize(at + 20); })},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseCmsgs(c.control);
    EXPECT_EQ(m.hop_limit, 64);
    // Only the damaged second record carries a time, so a nonzero value would mean that it was
    // read.
    EXPECT_TRUE(IsZero(m.kernel_time));
  }

  // Records too short for their type, or of unknown kinds, are skipped.
  uint16_t short_int = 7;
  // Here each record's length is consistent with the buffer and only its content is unusable: an
  // error one byte short, a 2-byte TTL, an unknown level. The valid timestamp at the end proves
  // that such records are stepped over instead of ending the walk.
  auto skipped = Cmsgs()
                     .AddBytes(IPPROTO_IP, IP_RECVERR, &ee, sizeof ee - 1)
                     .Add(IPPROTO_IP, IP_TTL, short_int)
                     .Add(IPPROTO_TCP, 1, ttl)
                     .Add(SOL_SOCKET, SCM_TIMESTAMPNS, ts)
                     .bytes();
  auto m = ParseCmsgs(skipped);
  EXPECT_FALSE(m.err);
  EXPECT_EQ(m.hop_limit, 0);
  EXPECT_EQ(m.kernel_time, WallTime(100s + 5ns));
  // Above the 255 that a TTL can hold, so it counts as not given; cutting it to one byte would
  // yield 44.
  int huge = 300;
  EXPECT_EQ(ParseCmsgs(Cmsgs().Add(IPPROTO_IP, IP_TTL, huge).bytes()).hop_limit, 0);
  EXPECT_EQ(ParseCmsgs({}).hop_limit, 0);
}

}  // namespace
}  // namespace tarnd::probe

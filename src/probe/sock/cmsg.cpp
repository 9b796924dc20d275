/*
 * Reads the control messages of a received packet into a RecvMeta: kernel receive time, hop limit
 * and queued socket error. ParseCmsgs walks the records, checks each length against the bytes
 * left, and hands the data to a parser by level and type. Records of other kinds are skipped, and
 * data that is too short leaves its field unset.
 */
#include "probe/sock/cmsg.h"

#include <time.h>  // before linux/errqueue.h, which needs timespec

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

#include "probe/sock/sockaddr.h"

namespace tarnd::probe {

namespace {

// The cmsghdr layout: a size_t length (header included), then the int level
// and type; records and their data are aligned to size_t.
constexpr size_t kAlign = sizeof(size_t);
// Rounds up to a multiple of kAlign, which must be a power of two: with 8, 20 becomes 24 and 24
// stays.
constexpr size_t Align(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }
constexpr size_t kLenOffset = offsetof(cmsghdr, cmsg_len);
constexpr size_t kLevelOffset = offsetof(cmsghdr, cmsg_level);
constexpr size_t kTypeOffset = offsetof(cmsghdr, cmsg_type);
constexpr size_t kHeaderLen = Align(sizeof(cmsghdr));
static_assert(kHeaderLen == CMSG_LEN(0), "data follows the aligned header");

// sock_extended_err: errno, origin, type, code, pad, info, data; the
// offender's socket address follows it.
constexpr size_t kEeErrno = offsetof(sock_extended_err, ee_errno);
constexpr size_t kEeOrigin = offsetof(sock_extended_err, ee_origin);
constexpr size_t kEeType = offsetof(sock_extended_err, ee_type);
constexpr size_t kEeCode = offsetof(sock_extended_err, ee_code);
constexpr size_t kEeInfo = offsetof(sock_extended_err, ee_info);
constexpr size_t kEeData = offsetof(sock_extended_err, ee_data);
constexpr size_t kEeLen = sizeof(sock_extended_err);

template <typename T>
T Load(std::span<const uint8_t> b, size_t off) {
  // Copied with memcpy because the bytes may not be aligned for T; the caller must have checked
  // that they suffice.
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

void ParseHopLimit(std::span<const uint8_t> data, RecvMeta& meta) {
  if (data.size() < sizeof(int)) return;
  int v = Load<int>(data, 0);
  if (v >= 0 && v <= 255) meta.hop_limit = v;
}

void ParseErr(std::span<const uint8_t> data, std::span<const uint8_t> name, RecvMeta& meta) {
  if (data.size() < kEeLen) return;
  SockErr e;
  e.errnum = Load<uint32_t>(data, kEeErrno);
  e.origin = data[kEeOrigin];
  e.type = data[kEeType];
  e.code = data[kEeCode];
  e.info = Load<uint32_t>(data, kEeInfo);
  e.data = Load<uint32_t>(data, kEeData);
  e.offender = AddrOfBytes(data.subspan(kEeLen)).first;
  // On an error-queue read the message's name is the destination of the packet that failed, not
  // the sender of the error.
  auto [dst, port] = AddrOfBytes(name);
  e.dst = dst;
  e.dst_port = port;
  meta.err = e;
}

}  // namespace

WallTime KernelTime(std::span<const uint8_t> b, bool nanos) {
  int64_t sec = 0, sub = 0;
  // The data size tells the layout: two 64-bit fields or two 32-bit ones. Any other size gives the
  // zero time, which ParseCmsgs treats as no time.
  if (b.size() == 16) {
    sec = Load<int64_t>(b, 0);
    sub = Load<int64_t>(b, 8);
  } else if (b.size() == 8) {
    sec = Load<int32_t>(b, 0);
    sub = Load<int32_t>(b, 4);
  } else {
    return WallTime{};
  }
  const int64_t limit = nanos ? 1'000'000'000 : 1'000'000;
  // Beyond this many seconds the nanosecond count would overflow.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1'000'000'000 - 1;
  if (sec < 0 || sec > kMaxSeconds || sub < 0 || sub >= limit) return WallTime{};
  auto ns = std::chrono::seconds(sec) +
            (nanos ? std::chrono::nanoseconds(sub) : std::chrono::nanoseconds(sub * 1000));
  return WallTime(ns);
}

RecvMeta ParseCmsgs(std::span<const uint8_t> control, std::span<const uint8_t> name) {
  RecvMeta meta;
  size_t off = 0;
  while (control.size() - off >= kHeaderLen) {
    auto rest = control.subspan(off);
    size_t len = Load<size_t>(rest, kLenOffset);
    // A length below the header would wrap the subtraction for data, and one beyond the rest would
    // read past the buffer.
    if (len < kHeaderLen || len > rest.size()) break;
    int level = Load<int>(rest, kLevelOffset);
    int type = Load<int>(rest, kTypeOffset);
    auto data = rest.subspan(kHeaderLen, len - kHeaderLen);
    if (level == SOL_SOCKET && type == SCM_TIMESTAMPNS) {
      meta.kernel_time = KernelTime(data, true);
    } else if (level == SOL_SOCKET && type == SCM_TIMESTAMP) {
      // The microsecond stamp only fills a gap, so a valid nanosecond stamp wins in either order.
      if (IsZero(meta.kernel_time)) meta.kernel_time = KernelTime(data, false);
    } else if ((level == IPPROTO_IP && type == IP_TTL) ||
               (level == IPPROTO_IPV6 && type == IPV6_HOPLIMIT)) {
      ParseHopLimit(data, meta);
    } else if ((level == IPPROTO_IP && type == IP_RECVERR) ||
               (level == IPPROTO_IPV6 && type == IPV6_RECVERR)) {
      ParseErr(data, name, meta);
    }
    size_t step = Align(len);
    // The last record may lack its padding: 20 bytes left with len 20 give a step of 24. Adding
    // that would push off past the end and wrap the unsigned subtraction in the loop condition.
    if (step >= rest.size()) break;
    off += step;
  }
  return meta;
}

}  // namespace tarnd::probe

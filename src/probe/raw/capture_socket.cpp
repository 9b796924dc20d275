#include "probe/raw/capture_socket.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "probe/raw/capture_filter.h"
#include "probe/sock/sockaddr.h"
#include "probe/sock/socket_ops.h"
#include "probe/sock/sys_error.h"

namespace tarnd::probe {

namespace {

// A filtered capture sees a few hundred small frames per second per
// probing task; 8 blocks of 128 KiB hold thousands of records each.
constexpr size_t kBlockSize = 128 * 1024;
constexpr size_t kBlocks = 8;
constexpr size_t kFrameSize = 2048;  // the ring's nominal slot (V3 packs records tighter)
// A block is handed over when full or this many milliseconds after its
// first frame: the record's own capture time keeps the round trip exact.
constexpr unsigned kRetireMs = 1;
// Bytes kept of each frame past the IP header: IP and TCP headers.
constexpr uint32_t kSnapPastLink = 128;

Error StepErr(const char* step, const std::string& iface, const Error& cause) {
  return Error::Wrap(fmt::format("probe: capture {} on {}", step, iface), cause);
}

// The link type (ARPHRD_*) of the interface.
Expected<uint16_t> LinkType(int fd, const std::string& iface) {
  ifreq ifr{};
  if (iface.size() >= sizeof ifr.ifr_name) return Fail(SysErr(ENAMETOOLONG));
  std::memcpy(ifr.ifr_name, iface.data(), iface.size());
  if (::ioctl(fd, SIOCGIFHWADDR, &ifr) != 0) return Fail(LastSysErr());
  return ifr.ifr_hwaddr.sa_family;
}

tpacket_hdr_v1& BlockHeader(uint8_t* block) {
  return reinterpret_cast<tpacket_block_desc*>(block)->hdr.bh1;
}

}  // namespace

Expected<void> captureSocket::probe() {
  auto fd = SysSocket(AF_PACKET, SOCK_RAW, 0);
  if (!fd) return Fail(fd.error());
  ::close(*fd);
  return {};
}

Expected<std::unique_ptr<captureSocket>> captureSocket::open(const std::string& iface) {
  // Protocol 0: nothing is queued before the filter and the ring are in
  // place; the bind at the end starts the capture.
  auto fd = SysSocket(AF_PACKET, SOCK_RAW, 0);
  if (!fd) return Fail(StepErr("socket", iface, fd.error()));
  auto sock = std::make_shared<USock>(*fd, false, "capture");
  auto index = IfIndex(iface);
  if (!index) return Fail(index.error());
  auto type = LinkType(*fd, iface);
  if (!type) return Fail(StepErr("link type", iface, type.error()));
  auto linkLen = linkHeaderLen(*type);
  if (!linkLen) return Fail(StepErr("link type", iface, linkLen.error()));

  auto prog = tcpCaptureFilter(*linkLen, kRawPortLow, kRawPortHigh, *linkLen + kSnapPastLink);
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  if (::setsockopt(*fd, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) != 0) {
    return Fail(StepErr("filter", iface, LastSysErr()));
  }
  // Our own SYNs and resets would otherwise match themselves. Older
  // kernels lack the option; drain() skips outgoing frames as well.
  (void)SetIntOpt(*fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, 1);
  if (auto r = SetIntOpt(*fd, SOL_PACKET, PACKET_VERSION, TPACKET_V3); !r) {
    return Fail(StepErr("ring version", iface, r.error()));
  }
  tpacket_req3 req{};
  req.tp_block_size = kBlockSize;
  req.tp_block_nr = kBlocks;
  req.tp_frame_size = kFrameSize;
  req.tp_frame_nr = kBlockSize / kFrameSize * kBlocks;
  req.tp_retire_blk_tov = kRetireMs;
  if (::setsockopt(*fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0) {
    return Fail(StepErr("ring", iface, LastSysErr()));
  }
  void* ring = ::mmap(nullptr, kBlockSize * kBlocks, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_LOCKED, *fd, 0);
  if (ring == MAP_FAILED) {
    // Locked pages may exceed RLIMIT_MEMLOCK; an unlocked ring works too.
    ring = ::mmap(nullptr, kBlockSize * kBlocks, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
  }
  if (ring == MAP_FAILED) return Fail(StepErr("ring mapping", iface, LastSysErr()));
  std::unique_ptr<captureSocket> c(
      new captureSocket(sock, iface, static_cast<uint8_t*>(ring), kBlockSize, kBlocks));
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_ALL);
  ll.sll_ifindex = static_cast<int>(*index);
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) {
    return Fail(StepErr("bind", iface, LastSysErr()));
  }
  return c;
}

captureSocket::captureSocket(std::shared_ptr<USock> sock, std::string iface, uint8_t* ring,
                             size_t blockSize, size_t blocks)
    : sock_(std::move(sock)), iface_(std::move(iface)), ring_(ring), blockSize_(blockSize),
      blocks_(blocks) {}

captureSocket::~captureSocket() { ::munmap(ring_, blockSize_ * blocks_); }

size_t captureSocket::drain(const std::function<void(const captureRecord&)>& fn) {
  size_t frames = 0;
  for (size_t k = 0; k < blocks_; ++k) {
    uint8_t* block = ring_ + next_ * blockSize_;
    auto& status = BlockHeader(block).block_status;
    if ((std::atomic_ref<uint32_t>(status).load(std::memory_order_acquire) & TP_STATUS_USER) ==
        0) {
      break;
    }
    walkCaptureBlock({block, blockSize_}, [&](const captureRecord& r) {
      if (r.PktType == PACKET_OUTGOING) return;
      ++frames;
      fn(r);
    });
    std::atomic_ref<uint32_t>(status).store(TP_STATUS_KERNEL, std::memory_order_release);
    next_ = (next_ + 1) % blocks_;
  }
  return frames;
}

}  // namespace tarnd::probe

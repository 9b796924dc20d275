/*
 * Queues packets in thread-local state, so no lock is needed, and sends them when the thread's
 * outermost batch is destroyed. hold() appends a packet's bytes and its entry; flush() then sorts
 * indices into runs of equal socket and core, and sendGroup() passes each run to SendMany. Sockets
 * named through drainAfter() are read last, after all groups have gone out.
 */
#include "probe/send_batch.h"

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

#include "probe/match/answer.h"

namespace tarnd::probe {
namespace {

struct heldSend {
  std::shared_ptr<USock> sock;
  // An offset rather than a pointer, because the buffer may reallocate as later packets are
  // appended.
  size_t off = 0;  // the packet's bytes in heldState::bytes
  size_t len = 0;
  SockAddr to;
  int ttl = 0;
  int df = -1;
  matchCore* core = nullptr;
  pendingPtr p;
};

struct heldDrain {
  std::shared_ptr<USock> sock;
  heldSends::answerDrain* d = nullptr;
  int kind = 0;
};

// One thread's held sends; the vectors keep their capacity between batches.
struct heldState {
  std::vector<heldDrain> drains;
  bool active = false;
  std::vector<heldSend> sends;
  std::vector<uint8_t> bytes;
  std::vector<size_t> order;
  std::vector<USock::OutPacket> packets;
  std::vector<pending*> stamps;
  std::vector<std::pair<size_t, Error>> failed;
};
thread_local heldState tHeld;

// Sends sends[order[from..to)], which share one socket and core.
void sendGroup(heldState& h, size_t from, size_t to) {
  heldSend& first = h.sends[h.order[from]];
  h.packets.clear();
  h.stamps.clear();
  for (size_t i = from; i < to; ++i) {
    const heldSend& s = h.sends[h.order[i]];
    // The packet points into h.bytes and h.sends, so neither may grow or be cleared until SendMany
    // returns.
    h.packets.push_back(USock::OutPacket{
        std::span<const uint8_t>(h.bytes.data() + s.off, s.len), &s.to, s.ttl, s.df});
    h.stamps.push_back(s.p.get());
  }
  // Stamped before sending, since an answer can arrive before SendMany returns.
  first.core->restamp(h.stamps, first.core->now());
  h.failed.clear();
  first.sock->SendMany(h.packets, h.failed);
  for (auto& [i, err] : h.failed) {
    answerInfo info;
    info.Kind = kKindError;
    info.Err = std::move(err);
    // Failure indices count from the start of this group: with from = 5, failure 2 is order[7].
    const heldSend& s = h.sends[h.order[from + i]];
    s.core->complete(s.p, info);
  }
}

void drainAll(heldState& h) {
  for (heldDrain& d : h.drains) d.d->drain(*d.sock, d.kind);
  h.drains.clear();
}

void flush(heldState& h) {
  // Drains may be registered even when no packet was held, so they still run.
  if (h.sends.empty()) return drainAll(h);
  // Grouped by socket (and core), each group in the order it was sent.
  h.order.resize(h.sends.size());
  std::iota(h.order.begin(), h.order.end(), size_t{0});
  // Sorting indices leaves the entries in place. For sends on sockets A, B, A, B with A ordered
  // first, order becomes 0, 2, 1, 3 and the groups are [0, 2) and [2, 4).
  std::stable_sort(h.order.begin(), h.order.end(), [&](size_t a, size_t b) {
    const heldSend& x = h.sends[a];
    const heldSend& y = h.sends[b];
    return std::pair(x.sock.get(), x.core) < std::pair(y.sock.get(), y.core);
  });
  size_t from = 0;
  // Runs one step past the last index, which closes the final group.
  for (size_t i = 1; i <= h.order.size(); ++i) {
    if (i < h.order.size()) {
      const heldSend& a = h.sends[h.order[from]];
      const heldSend& b = h.sends[h.order[i]];
      if (a.sock == b.sock && a.core == b.core) continue;
    }
    sendGroup(h, from, i);
    from = i;
  }
  h.sends.clear();
  h.bytes.clear();
  drainAll(h);
}

}  // namespace

// outer_ reads the flag before the body sets it, so a nested batch gets false and its destructor
// leaves the sends alone.
SendBatch::SendBatch() : outer_(!tHeld.active) { tHeld.active = true; }

SendBatch::~SendBatch() {
  if (!outer_) return;
  flush(tHeld);
  tHeld.active = false;
}

size_t SendBatch::held() const { return outer_ ? tHeld.sends.size() : 0; }

bool heldSends::active() { return tHeld.active; }

void heldSends::hold(std::shared_ptr<USock> sock, std::span<const uint8_t> packet,
                     const SockAddr& to, int ttl, int df, matchCore& core, pendingPtr p) {
  heldState& h = tHeld;
  heldSend s;
  s.sock = std::move(sock);
  // Taken before the bytes are appended: packets of 56 and 40 bytes get offsets 0 and 56.
  s.off = h.bytes.size();
  s.len = packet.size();
  s.to = to;
  s.ttl = ttl;
  s.df = df;
  s.core = &core;
  s.p = std::move(p);
  h.bytes.insert(h.bytes.end(), packet.begin(), packet.end());
  h.sends.push_back(std::move(s));
}

void heldSends::drainAfter(std::shared_ptr<USock> sock, answerDrain& d, int kind) {
  heldState& h = tHeld;
  // A batch names a handful of sockets: a linear look-up is the cheapest.
  for (const heldDrain& x : h.drains) {
    // kind is not compared, so the first call's kind is kept.
    if (x.sock == sock && x.d == &d) return;
  }
  h.drains.push_back(heldDrain{std::move(sock), &d, kind});
}

}  // namespace tarnd::probe

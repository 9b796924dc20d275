/*
 * Recycles probe records and converts requests to and from their compact form. make reuses a spare
 * record or allocates one, and the last probePtr to go sends it back through put, which resets it.
 * setRequest splits a request into inline fields and an optional extra block; request joins them
 * again.
 */
#include "core/sched/probe_rec.h"

#include <utility>

#include "core/sched/shrink.h"

namespace tarnd::core {
namespace {

// Spare records kept by probePool::trim: enough for the probes one step
// plans and answers; a peak's worth is given back.
constexpr size_t kSpareProbes = 1024;
// A record keeps subscriber room up to this many entries (a probe every
// target shares may have collected thousands).
constexpr size_t kKeptSubs = 8;

probeRec::protoKind kindOf(std::string_view proto) {
  // Kept apart from kOther so that an empty protocol needs no extra block.
  if (proto.empty()) return probeRec::protoKind::kEmpty;
  if (proto == probe::kProtoICMP) return probeRec::protoKind::kICMP;
  if (proto == probe::kProtoUDP) return probeRec::protoKind::kUDP;
  if (proto == probe::kProtoTCP) return probeRec::protoKind::kTCP;
  return probeRec::protoKind::kOther;
}

}  // namespace

probePool::~probePool() {
  for (probeRec* p : free_) delete p;
}

probePtr probePool::make() {
  probeRec* p;
  if (free_.empty()) {
    p = new probeRec();
  } else {
    p = free_.back();
    free_.pop_back();
  }
  // Needed on reuse too, because put resets this field with the rest.
  p->pool = this;
  return probePtr(p);
}

void probePool::put(probeRec* p) {
  // Moved out first, or resetting the record would free the list's room.
  std::vector<sub> subs = std::move(p->subs);
  *p = probeRec();
  subs.clear();
  // A larger list stays in the local vector and is freed on return.
  if (subs.capacity() <= kKeptSubs) p->subs = std::move(subs);
  free_.push_back(p);
}

void probePool::trim() {
  // With 1500 spares this deletes 476 and leaves 1024.
  while (free_.size() > kSpareProbes) {
    delete free_.back();
    free_.pop_back();
  }
  shrinkVectorIfSparse(free_);
}

void probeRec::setRequest(probe::Request q) {
  dst = std::move(q.Dst);
  ttl = static_cast<int16_t>(q.TTL);
  proto = kindOf(q.Proto);
  port = q.Port;
  size = q.Size;
  df = q.DF;
  // Fractions are cut off: 1.5 ms is stored as 1.
  timeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(q.Timeout).count();
  flowID = q.FlowID;
  // kOther must always get an extra block, since request() reads the protocol text from it without
  // a null check.
  if (proto == protoKind::kOther || !q.Iface.empty() || q.Src.valid() || !q.Payload.empty()) {
    extra = std::make_unique<probeExtra>();
    if (proto == protoKind::kOther) extra->proto = std::move(q.Proto);
    extra->iface = std::move(q.Iface);
    extra->src = std::move(q.Src);
    extra->payload = std::move(q.Payload);
  } else {
    // Drops the block of an earlier request when the record is set again.
    extra.reset();
  }
}

probe::Request probeRec::request() const {
  probe::Request q;
  q.Dst = dst;
  q.TTL = ttl;
  switch (proto) {
    case protoKind::kEmpty:
      break;
    case protoKind::kICMP:
      q.Proto = probe::kProtoICMP;
      break;
    case protoKind::kUDP:
      q.Proto = probe::kProtoUDP;
      break;
    case protoKind::kTCP:
      q.Proto = probe::kProtoTCP;
      break;
    case protoKind::kOther:
      q.Proto = extra->proto;
      break;
  }
  q.Port = port;
  q.Size = size;
  q.DF = df;
  q.Timeout = timeout();
  q.FlowID = flowID;
  // Taken from the record, as setRequest does not store the request's own Tag; it must be set
  // before the request is built.
  q.Tag = tag;
  if (extra) {
    q.Iface = extra->iface;
    q.Src = extra->src;
    q.Payload = extra->payload;
  }
  return q;
}

}  // namespace tarnd::core

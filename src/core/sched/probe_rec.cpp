#include "core/sched/probe_rec.h"

#include <utility>

namespace tarnd::core {
namespace {

probeRec::protoKind kindOf(std::string_view proto) {
  if (proto.empty()) return probeRec::protoKind::kEmpty;
  if (proto == probe::kProtoICMP) return probeRec::protoKind::kICMP;
  if (proto == probe::kProtoUDP) return probeRec::protoKind::kUDP;
  if (proto == probe::kProtoTCP) return probeRec::protoKind::kTCP;
  return probeRec::protoKind::kOther;
}

}  // namespace

void probeRec::setRequest(probe::Request q) {
  dst = std::move(q.Dst);
  ttl = static_cast<int16_t>(q.TTL);
  proto = kindOf(q.Proto);
  port = q.Port;
  size = q.Size;
  df = q.DF;
  timeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(q.Timeout).count();
  flowID = q.FlowID;
  if (proto == protoKind::kOther || !q.Iface.empty() || q.Src.valid() || !q.Payload.empty()) {
    extra = std::make_unique<probeExtra>();
    if (proto == protoKind::kOther) extra->proto = std::move(q.Proto);
    extra->iface = std::move(q.Iface);
    extra->src = std::move(q.Src);
    extra->payload = std::move(q.Payload);
  } else {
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
  q.Tag = tag;
  if (extra) {
    q.Iface = extra->iface;
    q.Src = extra->src;
    q.Payload = extra->payload;
  }
  return q;
}

}  // namespace tarnd::core

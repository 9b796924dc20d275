// "hops.alias", "hops.resolve", "lookup": aliases and names of addresses.
// The two lookups wait for DNS in the handler's task, without the engine
// lock, and end with the connection's context.
#include "core/engine/engine.h"
#include "service/methods_internal.h"

namespace tarnd::service {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Writes "ip" and "scope" in every case and the other keys only when they have a value; an AS
// number of 0 counts as none. The ordered JSON type keeps the keys in the order they are set here.
std::string HopInfoJson(const core::HopInfo& h) {
  OrderedJson j;
  j["ip"] = h.ip;
  if (!h.name.empty()) j["name"] = h.name;
  if (h.asn != 0) j["asn"] = h.asn;
  if (!h.asName.empty()) j["asName"] = h.asName;
  if (!h.prefix.empty()) j["prefix"] = h.prefix;
  if (!h.country.empty()) j["country"] = h.country;
  if (!h.peers.empty()) j["peers"] = h.peers;
  j["scope"] = h.scope;
  // Compact output. Bytes that are not valid UTF-8 are replaced, because by default dump throws on
  // them and a name from DNS may hold any bytes.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "addresses" is written even when the list is empty, so a client can rely on the key; the other
// three are left out when empty.
std::string LookupResultJson(const core::LookupResult& r) {
  OrderedJson j;
  j["addresses"] = r.addresses;
  if (!r.name.empty()) j["name"] = r.name;
  if (!r.family.empty()) j["family"] = r.family;
  if (!r.label.empty()) j["label"] = r.label;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// "hops.alias" needs only the parameters and goes through ParamsHandler. The other two are
// registered directly because they need the context, which ParamsHandler drops.
void RegisterNameMethods(rpc::Server& server, core::Engine& engine) {
  server.Handle("hops.alias", ParamsHandler([&engine](std::string_view params) -> rpc::Result {
                  std::string target, ip, alias;
                  if (auto r = DecodeParams(params, {{"target", &target}, {"ip", &ip}, {"alias", &alias}});
                      !r) {
                    return rpc::Fail(r.error());
                  }
                  // The alias is passed on as decoded, so an absent key reaches the engine as an
                  // empty string.
                  return OkResult(engine.SetAlias(target, ip, alias));
                }));
  server.Handle("hops.resolve",
                [&engine](const Context& ctx, rpc::Conn&, std::string_view params) -> rpc::Result {
                  std::string ip;
                  if (auto r = DecodeParams(params, {{"ip", &ip}}); !r) return rpc::Fail(r.error());
                  // Passing the context on lets the wait end when the connection does; without it
                  // a slow lookup could outlast its client.
                  Expected<core::HopInfo> info = engine.ResolveHop(ctx, ip);
                  if (!info) return rpc::Fail(ToRpcError(info.error()));
                  return rpc::RawJson(HopInfoJson(*info));
                });
  server.Handle("lookup",
                [&engine](const Context& ctx, rpc::Conn&, std::string_view params) -> rpc::Result {
                  std::string address;
                  if (auto r = DecodeParams(params, {{"address", &address}}); !r) {
                    return rpc::Fail(r.error());
                  }
                  // A failed lookup becomes an RPC error below, so the writer only sees a complete
                  // result.
                  Expected<core::LookupResult> res = engine.Lookup(ctx, address);
                  if (!res) return rpc::Fail(ToRpcError(res.error()));
                  return rpc::RawJson(LookupResultJson(*res));
                });
}

}  // namespace tarnd::service

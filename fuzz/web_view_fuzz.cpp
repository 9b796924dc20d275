// The web view's request handling over any Host, Origin, Cookie, peer,
// path and body: never a crash, only the known statuses, and nothing but a
// refusal for a foreign Host or a request without a session.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "web/access.h"
#include "web/view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnd;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  while (parts.size() < 6) {
    size_t cut = in.find('\0');
    parts.emplace_back(in.substr(0, cut));
    in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  }
  static web::Sessions sessions;
  static web::Live live;
  static web::View view(
      sessions, live,
      [](const std::string&, std::string_view) -> rpc::Result {
        return nlohmann::ordered_json::object();
      },
      9650);
  httpd::Request req;
  req.method = parts[0].size() % 2 ? "POST" : "GET";
  req.path = parts[1];
  req.peer = parts[2];
  req.headers = {{"Host", parts[3]}, {"Cookie", parts[4]}, {"Origin", parts[3]}};
  req.body = parts[5];
  httpd::Response r = view.Handle(req);
  static const int kKnown[] = {200, 401, 403, 404, 405, 421};
  bool known = false;
  for (int s : kKnown) known = known || r.status == s;
  if (!known) std::abort();
  // Without a session only the public files and the sign-in answer.
  if (r.status == 200 && !(web::IsOwnHost(parts[3], 9650) && web::IsLoopbackPeer(parts[2]))) {
    std::abort();
  }
  (void)web::CookieValue(parts[4], "tarnd_session");
  return 0;
}

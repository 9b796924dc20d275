/*
 * Looks a path up among the compiled-in files by exact, case-sensitive match and picks the media
 * type from the path's suffix.
 */
#include "web/assets.h"

namespace tarnd::web {

const Asset* FindAsset(std::string_view path, std::string_view& type) {
  for (const Asset& a : Assets()) {
    if (a.path != path) continue;
    if (path.ends_with(".html")) {
      type = "text/html; charset=utf-8";
    } else if (path.ends_with(".js")) {
      type = "text/javascript; charset=utf-8";
    } else if (path.ends_with(".css")) {
      type = "text/css; charset=utf-8";
    } else if (path.ends_with(".svg")) {
      type = "image/svg+xml";
    } else {
      type = "application/octet-stream";
    }
    return &a;
  }
  // `type` keeps the caller's value when nothing matches.
  return nullptr;
}

}  // namespace tarnd::web

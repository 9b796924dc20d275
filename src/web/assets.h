// The web view's static files (src/web/static), compiled into the binary.
#pragma once

#include <string_view>
#include <vector>

namespace tarnd::web {

struct Asset {
  std::string_view path;  // "/app.js"
  std::string_view data;
};

// Every static file, by path.
const std::vector<Asset>& Assets();

// The file at `path`, or null; its media type in `type`.
const Asset* FindAsset(std::string_view path, std::string_view& type);

}  // namespace tarnd::web

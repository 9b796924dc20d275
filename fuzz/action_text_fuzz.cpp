// The texts of an action that come from the app: templates expand under
// every escaper without crashing, an escaped value never carries the
// characters its escaper removes, argument lines split, and names of files
// are either refused or a single element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/actions/launch.h"
#include "core/actions/paths.h"
#include "core/templates/expand.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnd::core;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\n');
  std::string_view tmpl = in.substr(0, cut);
  std::string value(cut == std::string_view::npos ? "" : in.substr(cut + 1));
  const TemplateVars vars = {{"V", value}, {"Target", "x"}};
  for (Escape how : {Escape::kPlain, Escape::kHTML, Escape::kJSON, Escape::kURLQuery}) {
    (void)Expand(tmpl, vars, how);
    std::string e = Expand("{{V}}", vars, how);
    if (how == Escape::kHTML && e.find_first_of("<>\"'") != std::string::npos) std::abort();
    if (how == Escape::kURLQuery && e.find_first_of(" &=?#/{}") != std::string::npos) std::abort();
    if (how == Escape::kJSON && e.find('\n') != std::string::npos) std::abort();
  }
  (void)splitArgs(in);
  if (auto name = outputName(in)) {
    if (name->empty() || name->find('/') != std::string::npos || *name == "..") std::abort();
  }
  if (safeName(in).find('/') != std::string::npos) std::abort();
  return 0;
}

/*
 * One pass copies the text and adds line breaks and blanks at structural characters, with depth
 * holding the current nesting level.
 */
#include "core/state/json_indent.h"

namespace tarnd::core {

std::string IndentJson(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    switch (c) {
      case '"': {
        size_t j = i + 1;
        while (j < in.size() && in[j] != '"') j += (in[j] == '\\') ? 2 : 1;
        out.append(in.substr(i, j - i + 1));
        i = j;
        break;
      }
      case '{':
      case '[': {
        char close = c == '{' ? '}' : ']';
        // Only the very next byte is looked at, so a blank between the brackets would break the
        // pair over lines.
        if (i + 1 < in.size() && in[i + 1] == close) {
          out.push_back(c);
          out.push_back(close);
          ++i;
          break;
        }
        out.push_back(c);
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace tarnd::core

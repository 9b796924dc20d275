#include "probe/sock/sys_error.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace tarnd::probe {

namespace {

// Linux errno values stay below 134; a little room for newer ones.
constexpr int kMaxErrno = 160;

std::string Describe(int errnum) {
  char buf[128];
  // GNU strerror_r returns the text (maybe not in buf); thread-safe.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

const std::vector<Error>& Table() {
  static const std::vector<Error> table = [] {
    std::vector<Error> t;
    t.reserve(kMaxErrno);
    for (int e = 0; e < kMaxErrno; ++e) t.emplace_back(Describe(e));
    return t;
  }();
  return table;
}

}  // namespace

Error SysErr(int errnum) {
  if (errnum >= 0 && errnum < kMaxErrno) return Table()[static_cast<size_t>(errnum)];
  return Error("errno " + std::to_string(errnum));
}

Error LastSysErr() { return SysErr(errno); }

}  // namespace tarnd::probe

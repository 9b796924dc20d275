/*
 * Forwards single characters and whole strings straight to the output under one lock, and reports
 * a failed write with the value that makes the stream set badbit.
 */
#include "engine/cli_stream.h"

#include <string_view>

namespace tarnd::engine {

CliStreamBuf::int_type CliStreamBuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  char c = traits_type::to_char_type(ch);
  std::lock_guard lock(mu_);
  return out_.Write(std::string_view(&c, 1)) ? ch : traits_type::eof();
}

std::streamsize CliStreamBuf::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  std::lock_guard lock(mu_);
  return out_.Write(std::string_view(s, static_cast<size_t>(n))) ? n : 0;
}

}  // namespace tarnd::engine

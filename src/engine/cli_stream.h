// CliStreamBuf: a stream buffer over a CliOutput, so that std::cout and
// std::cerr of a terminal command notice a reader that went away.
//
// Unbuffered: every insertion reaches the file descriptor at once (one
// write per inserted string), which keeps lines from several threads whole
// and makes a closed pipe show at the write that hit it. Thread-safe: a
// mutex serialises writes. A failed write sets the stream's badbit, so
// later insertions are skipped until the caller clears it.
#pragma once

#include <mutex>
#include <streambuf>

#include "engine/shutdown.h"

namespace tarnd::engine {

class CliStreamBuf final : public std::streambuf {
 public:
  explicit CliStreamBuf(CliOutput out) : out_(std::move(out)) {}

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  std::mutex mu_;  // serialises writes to out_
  CliOutput out_;
};

}  // namespace tarnd::engine

/*
 * Draws random bytes from the kernel and spells six of them as hexadecimal digits after a prefix
 * letter.
 */
#include "base/ids.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tarnd {

void CryptoRandom(std::span<std::byte> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked, so each round continues behind what is already
    // filled.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("getrandom");
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

std::string NewID(char prefix) {
  std::array<std::byte, 6> raw;
  CryptoRandom(raw);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(1 + raw.size() * 2, prefix);
  for (size_t i = 0; i < raw.size(); ++i) {
    auto b = static_cast<unsigned>(raw[i]);
    // High digit first: a first byte of 0x3f puts 3 at index 1 and f at index 2.
    id[1 + 2 * i] = kHex[b >> 4];
    id[2 + 2 * i] = kHex[b & 0xf];
  }
  return id;
}

}  // namespace tarnd

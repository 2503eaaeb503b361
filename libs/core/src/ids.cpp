/*
 * Makes a random version 4 UUID as 32 lowercase hex digits without hyphens, and ends the process
 * when the system gives no random bytes.
 */
#include "ov/core/ids.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace ov_core::ids {

std::string uuid_v4_hex() {
  std::array<unsigned char, 16> b{};
  size_t got = 0;
  while (got < b.size()) {
    // A call may deliver fewer bytes than asked, so each round fills from `got` onwards.
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a secure random source no identifier can be trusted to be unique.
      std::fputs("orvane: the system's secure random source failed\n", stderr);
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  // Sets version 4 and the variant bits: 0xFF becomes 0x4F here and 0xBF in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace ov_core::ids

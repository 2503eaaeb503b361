/*
 * Walks the bytes once from front to back, copying well-formed sequences unchanged and replacing
 * broken ones, so the result is valid UTF-8 whatever the input.
 */
#include "lossy_text.hpp"

#include <cstdint>

namespace ov_engine::video_io {

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  while (i < n) {
    std::uint8_t lead = at(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // Bounds of the second byte, narrowed below to refuse overlong forms (E0, F0), surrogates (ED)
    // and code points above U+10FFFF (F4).
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      // Stray continuation bytes, C0, C1 and F5 upwards can't start a sequence.
      out += kReplacement;
      ++i;
      continue;
    }
    // Only the first continuation byte has a narrowed range; the rest are 80..BF.
    std::size_t len = 1;
    while (len <= need && i + len < n) {
      std::uint8_t c = at(i + len);
      std::uint8_t l = len == 1 ? lo : 0x80;
      std::uint8_t h = len == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
      ++len;
    }
    if (len == need + 1) {
      out.append(bytes.substr(i, len));
    } else {
      // For E2 82 41, len stops at 2: one replacement covers E2 82, and 41 is read next as a lead.
      out += kReplacement;
    }
    i += len;
  }
  return out;
}

}  // namespace ov_engine::video_io

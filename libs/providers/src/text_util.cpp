/*
 * Cuts text between characters: each step takes one byte plus its 10xxxxxx followers, so "é"
 * counts once.
 */
#include "text_util.hpp"

#include <cstdint>

namespace ov_providers::detail {

std::string_view utf8_prefix(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; count < n && i < text.size(); ++count) {
    ++i;
    while (i < text.size() && (static_cast<uint8_t>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

}  // namespace ov_providers::detail

#pragma once
// UTF-8 helpers private to the providers library.
#include <cstddef>
#include <string>
#include <string_view>

namespace ov_providers::detail {

// `bytes` as UTF-8, each ill-formed sequence replaced by U+FFFD (the maximal
// subpart rule of the Unicode standard).
std::string utf8_lossy(std::string_view bytes);

// The first `n` Unicode scalar values of well-formed UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t n);

}  // namespace ov_providers::detail

#pragma once
// UTF-8 helpers private to the providers library.
#include <cstddef>
#include <string>
#include <string_view>

namespace ov_providers::detail {

// The first `n` Unicode scalar values of well-formed UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t n);

}  // namespace ov_providers::detail

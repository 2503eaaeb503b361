#pragma once
// Text helpers that follow Unicode rather than the C locale: "trim" strips the
// White_Space property (NBSP, ideographic space, line separators, ...), and
// UTF-8 validity is checked the strict way (no overlongs, no surrogates).

#include <string>
#include <string_view>

namespace ov_core::text {

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t c);

// `s` without Unicode white space at either end. Invalid UTF-8 is never
// treated as white space, so trimming stops at it.
std::string_view trim(std::string_view s);

// Whether `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// `bytes` as UTF-8, each ill-formed sequence replaced by U+FFFD (the maximal
// subpart rule of the Unicode standard).
std::string utf8_lossy(std::string_view bytes);

}  // namespace ov_core::text

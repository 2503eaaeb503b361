#pragma once
// Text helpers that follow Unicode rather than the C locale: "trim" strips the
// White_Space property (NBSP, ideographic space, line separators, ...), and
// UTF-8 validity is checked the strict way (no overlongs, no surrogates).
// Lower-casing here is ASCII only, as protocol texts (hosts, schemes, header
// names, extensions) want it; other letters are left as they are.

#include <cstddef>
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

// The first UTF-8 sequence of a non-empty `s`: a well-formed one with its code
// point, or else the maximal ill-formed subpart (at least one byte) that the
// Unicode standard replaces by one U+FFFD.
struct Utf8Sequence {
    char32_t code_point = 0;  // U+FFFD when not valid
    std::size_t length = 0;
    bool valid = false;
};
Utf8Sequence decode_utf8(std::string_view s);

// `bytes` as UTF-8, each maximal ill-formed subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

// 'A'..'Z' to 'a'..'z'; every other byte unchanged.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view s);

}  // namespace ov_core::text

/*
 * Decodes, writes, checks and trims UTF-8 text by hand. decode_utf8 is the base: it reads one
 * sequence off the front and reports its code point, its length and whether it was well formed.
 * The lossy copy, the trimming and the validation loop over it and drop the reported length each
 * turn. That length is zero only for empty input, so a loop that tests for emptiness first always
 * moves on.
 */
#include "ov/core/text.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace ov_core::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The start of the last well-formed sequence of `s`, or nullopt.
std::optional<Utf8Sequence> decode_back(std::string_view s) {
    // The shortest suffix is tried first, and it counts only if the decoded sequence covers it
    // whole. For "a" followed by a stray 0x80, the two-byte suffix decodes as a valid "a" of
    // length 1; the length test turns that down, so the malformed tail gives nullopt.
    for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
        auto d = decode_utf8(s.substr(s.size() - len));
        if (d.valid && d.length == len) return d;
    }
    return std::nullopt;
}

}  // namespace

Utf8Sequence decode_utf8(std::string_view s) {
    if (s.empty()) return {kReplacement, 0, false};
    const auto b0 = static_cast<uint8_t>(s[0]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need = 0;
    char32_t cp = 0;
    uint8_t lo = 0x80;  // the range of the second byte; later ones are 80..BF
    uint8_t hi = 0xBF;
    // C0 and C1 are left out since they could only start overlong forms of ASCII; they end in the
    // last branch, as stray continuation bytes do.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2, cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // no overlongs
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3, cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // no overlongs
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {kReplacement, 1, false};
    }
    std::size_t len = 1;
    for (; len <= need && len < s.size(); ++len) {
        const auto b = static_cast<uint8_t>(s[len]);
        if (b < (len == 1 ? lo : 0x80) || b > (len == 1 ? hi : 0xBF)) break;
        // Each continuation byte adds six bits: for E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (len == need + 1) return {cp, len, true};
    // Here len counts the lead byte and the continuation bytes that fitted, so E2 82 41 gives 2
    // and the 41 is read afresh by the caller.
    return {kReplacement, len, false};
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Only a first guess: a malformed single byte grows into the three bytes of U+FFFD.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto d = decode_utf8(bytes);
        if (d.valid) out.append(bytes.substr(0, d.length));
        else append_utf8(out, kReplacement);
        bytes.remove_prefix(d.length);
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
        case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        auto d = decode_utf8(s);
        // Malformed bytes are not white space, so trimming stops there and keeps them.
        if (!d.valid || !is_white_space(d.code_point)) break;
        s.remove_prefix(d.length);
    }
    while (true) {
        auto d = decode_back(s);
        if (!d || !is_white_space(d->code_point)) break;
        s.remove_suffix(d->length);
    }
    return s;
}

bool is_valid_utf8(std::string_view s) {
    while (!s.empty()) {
        // ASCII, eight bytes at a time: long lines (a whole project as JSON) are mostly that.
        size_t ascii = 0;
        // The mask holds the top bit of each byte, so the test works in either byte order. On a
        // hit, `ascii` still points at the start of that word, and the byte loop below finds the
        // exact place.
        for (uint64_t word = 0; ascii + 8 <= s.size(); ascii += 8) {
            std::memcpy(&word, s.data() + ascii, 8);
            if (word & 0x8080808080808080ULL) break;
        }
        while (ascii < s.size() && static_cast<uint8_t>(s[ascii]) < 0x80) ++ascii;
        s.remove_prefix(ascii);
        if (s.empty()) break;
        auto d = decode_utf8(s);
        if (!d.valid) return false;
        s.remove_prefix(d.length);
    }
    return true;
}

}  // namespace ov_core::text

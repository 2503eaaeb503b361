#include "ov/core/text.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace ov_core::text {

namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// Decodes one well-formed UTF-8 sequence at the start of `s`.
std::optional<Decoded> decode_front(std::string_view s) {
    if (s.empty()) return std::nullopt;
    const auto b0 = static_cast<uint8_t>(s[0]);
    if (b0 < 0x80) return Decoded{b0, 1};
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (s.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<uint8_t>(s[i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return Decoded{cp, length};
}

// The start of the last well-formed sequence of `s`, or nullopt.
std::optional<Decoded> decode_back(std::string_view s) {
    for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
        auto d = decode_front(s.substr(s.size() - len));
        if (d && d->length == len) return d;
    }
    return std::nullopt;
}

}  // namespace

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
    while (true) {
        auto d = decode_front(s);
        if (!d || !is_white_space(d->code_point)) break;
        s.remove_prefix(d->length);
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
        auto d = decode_front(s);
        if (!d) return false;
        s.remove_prefix(d->length);
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto b0 = static_cast<uint8_t>(s[i]);
        size_t need = 0;
        uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
        if (b0 < 0x80) {
            out += static_cast<char>(b0);
            ++i;
            continue;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;  // no surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (size_t k = 0; k < need; ++k, ++j) {
            if (j >= s.size()) {
                ok = false;
                break;
            }
            auto b = static_cast<uint8_t>(s[j]);
            uint8_t min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
            if (b < min || b > max) {
                ok = false;
                break;
            }
        }
        if (ok) out.append(s.substr(i, j - i));
        else out += kReplacement;  // the valid prefix [i, j) counts as one bad sequence
        i = j;
    }
    return out;
}

}  // namespace ov_core::text

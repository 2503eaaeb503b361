/*
 * Translates between the project's "#rrggbb" colours and the colour words of editing files, both
 * ways over one fixed table. Going out, the hex text is parsed and the row at the least squared
 * RGB distance wins; coming in, a word must match a row's name, apart from case. Shades are lost
 * on a round trip: "#ff1010" goes out as RED and comes back as "#ff0000".
 */
#include "colors.hpp"

#include <array>
#include <cctype>

#include <fmt/format.h>

namespace ov_interchange::detail {

namespace {

struct NamedColor {
  std::string_view name;
  int r, g, b;
};
constexpr NamedColor kColors[] = {{"RED", 255, 0, 0},     {"PINK", 255, 192, 203}, {"ORANGE", 255, 165, 0},
                                  {"YELLOW", 255, 255, 0}, {"GREEN", 0, 255, 0},    {"CYAN", 0, 255, 255},
                                  {"BLUE", 0, 0, 255},     {"PURPLE", 128, 0, 128}, {"MAGENTA", 255, 0, 255},
                                  {"BLACK", 0, 0, 0},      {"WHITE", 255, 255, 255}};

std::optional<std::array<int, 3>> parse_hex(std::string_view s) {
  if (s.size() != 7 || s[0] != '#') return std::nullopt;
  std::array<int, 3> rgb{};
  for (int i = 0; i < 3; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = s[1 + i * 2 + k];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      // Two hex digits make one channel: "7f" gives 7 * 16 + 15 = 127.
      v = v * 16 + d;
    }
    rgb[static_cast<size_t>(i)] = v;
  }
  return rgb;
}

bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter because toupper is undefined for a negative char.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

std::string_view nearest_color(std::string_view hex) {
  auto rgb = parse_hex(hex);
  if (!rgb) return "BLUE";
  std::string_view best = "BLUE";
  long best_d = -1;
  for (const auto& c : kColors) {
    const long d = (c.r - (*rgb)[0]) * (c.r - (*rgb)[0]) + (c.g - (*rgb)[1]) * (c.g - (*rgb)[1]) +
                   (c.b - (*rgb)[2]) * (c.b - (*rgb)[2]);
    // A best_d of -1 means no row is measured yet; on a tie the earlier row stays. "#808080" gives
    // PURPLE, at 128 * 128 = 16384.
    if (best_d < 0 || d < best_d) {
      best_d = d;
      best = c.name;
    }
  }
  return best;
}

std::optional<std::string> hex_of_color(std::string_view word) {
  for (const auto& c : kColors)
    if (same_word(c.name, word)) return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b);
  return std::nullopt;
}

}  // namespace ov_interchange::detail

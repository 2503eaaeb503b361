#pragma once
// Marker colours as editing tools name them: OpenTimelineIO's eleven, which Avid's and
// Resolve's locators also write (PINK, RED, ORANGE, YELLOW, GREEN, CYAN, BLUE, PURPLE, MAGENTA,
// BLACK, WHITE). The project keeps a colour as "#rrggbb".
#include <optional>
#include <string>
#include <string_view>

namespace ov_interchange::detail {

// The colour word nearest to "#rrggbb" (BLUE for text that is no such colour).
std::string_view nearest_color(std::string_view hex);
// "#rrggbb" of a colour word, whatever its case; none for a word that names no colour.
std::optional<std::string> hex_of_color(std::string_view word);

}  // namespace ov_interchange::detail

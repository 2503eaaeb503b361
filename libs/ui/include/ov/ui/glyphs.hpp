#pragma once
// The characters that texts from outside (a project's names, notes and files, an agent's words)
// bring beyond the fonts' fixed ranges.
//
// ImGui 1.86 rasterises a fixed list of characters into the font atlas when it is built. The
// fixed ranges (theme::glyph_ranges) hold Latin, Greek, Cyrillic and the program's own signs;
// anything else (Chinese, Japanese, Korean ...) is noted here as it turns up, and the atlas is
// built anew with it between two frames (theme::refresh_fonts), so the atlas holds only what a
// project uses. A noted letter a role's font lacks is merged from the installed font that holds
// it, as the system's font configuration answers (ov_fonts::LetterFonts). Texts from outside are
// noted where they enter: the outside-text widgets, the label helpers, and the open project's
// records when they are read.
#include <bitset>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "ov/fonts/letters.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app::ui {

class GlyphSet {
 public:
  // Adds the characters of UTF-8 `text` that neither the fixed ranges nor this set hold.
  // Returns whether any was added. Characters an ImGui atlas can't hold (beyond U+FFFF), the
  // replacement character and controls are never added: they draw as the missing-glyph box.
  bool note(std::string_view text);
  // Whether `c` was added.
  bool contains(char32_t c) const;
  // How many characters were added.
  std::size_t size() const { return count_; }
  // Grows at every call of note that added a character.
  std::uint64_t generation() const { return generation_; }
  // The added characters as an ImGui range list (pairs, ascending, then 0).
  std::vector<ImWchar> ranges() const;

 private:
  std::bitset<0x10000> added_;
  std::size_t count_ = 0;
  std::uint64_t generation_ = 0;
};

// Whether the fixed ranges the fonts are always built with hold `c`.
bool in_fixed_ranges(char32_t c);

// The process's set, noted by the widgets and the open project (UI thread only). A text that
// adds to it asks for another frame, which then draws with the new glyphs.
GlyphSet& noted_glyphs();
void note_text(std::string_view text);

// Adds one font per role to `atlas` (cleared first) and builds it, with the characters of
// `extra` (none when null) beside the fixed ranges: from the role's own font where it holds
// them, else from the font `letters` names for each (none when null; `letters` must outlive
// the atlas's builds). Each font file is read once per process. Every font draws a character
// no font holds as a box, never "?". Returns whether every role's font file was read (false:
// some roles use the built-in font).
bool build_fonts_with(ImFontAtlas& atlas, const theme::FontSources& sources, const GlyphSet* extra,
                      ov_fonts::LetterFonts* letters = &ov_fonts::system_letters());

// Builds an atlas made by build_fonts_with anew, from the same files, when its glyph set gained
// characters since. Returns whether it did: the renderer must then upload the atlas texture
// again and every context drawing with it take its new fonts (io.FontDefault). Only between
// frames, never while a context using the atlas is inside one.
bool refresh_fonts(ImFontAtlas& atlas);

// Drops what build_fonts_with kept about an atlas about to be destroyed.
void forget_fonts(const ImFontAtlas& atlas);

}  // namespace ov_app::ui

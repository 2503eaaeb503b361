#pragma once
// Title overlays drawn on the CPU onto an RGBA8 frame after the picture engine: a centred
// title of one or more lines, or, for a text that begins "lower:", a lower third over a
// darkened band at the bottom of the frame. Glyphs come from one system font, found once per
// process, and the letters it lacks from whichever installed font holds them; without the
// system font, titles draw nothing.
//
// Sizes are font pixel scales: a glyph is scaled so that the font's ascent-to-descent height
// measures that many pixels.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ov/fonts/letters.hpp"

namespace ov_engine::titles {

using Rgb8 = std::array<std::uint8_t, 3>;

// A parsed scalable font, read-only once loaded; any thread may draw with it.
class Font {
 public:
  // The file's first face, or nothing when it cannot be read or holds no scalable font. A
  // letter the face lacks is drawn from the font `letters` names for it (each such font is
  // opened once, when a letter first needs it); one that no font holds, or every letter the
  // face lacks when `letters` is null, is drawn as the face's missing-glyph box. `letters`
  // must outlive the font.
  static std::shared_ptr<const Font> load(const std::filesystem::path& file, ov_fonts::LetterFonts* letters = nullptr);
  // The first of the files that loads.
  static std::shared_ptr<const Font> load_first(std::span<const std::filesystem::path> files,
                                                ov_fonts::LetterFonts* letters = nullptr);

  // Whether letters the face lacks are looked for in other installed fonts.
  bool has_fallback() const;
  // The file the font was loaded from.
  const std::filesystem::path& file() const;
  // The other font's face a letter is drawn from: none when the font's own face holds it, or
  // when no other font does (the missing-glyph box).
  std::optional<ov_fonts::Face> other_face_for(char32_t c) const;

  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  // The width of a line at `size`: every advance, the kerning between neighbours and the
  // letter spacing once between neighbours.
  float measure_line(std::string_view line, float size, float letter_spacing) const;

  struct State;

 private:
  friend void draw_centered_line(std::span<std::uint8_t> frame, std::uint32_t width, std::uint32_t height,
                                 const Font& font, std::string_view line, float size, float letter_spacing,
                                 float baseline_y, float alpha, std::array<std::uint8_t, 3> colour);
  explicit Font(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The font files tried for the system font, in order.
std::span<const std::filesystem::path> system_font_files();

// The process's font: loaded from system_font_files(), with ov_fonts::system_letters() for the
// letters it lacks, by the first caller (exactly once even when threads race) and kept; null for
// the rest of the run when none loads.
const Font* system_font();

// What titles of these texts are drawn with by `font`: its own file, and the other faces its
// letters come from, by letter.
struct TitleFaces {
  std::filesystem::path file;
  std::map<char32_t, ov_fonts::Face> others;
};
TitleFaces title_faces(const Font& font, std::span<const std::string> texts);

// Draws `text` at `opacity` (clamped to 0..1; 0.005 or less draws nothing) in place. Never fails.
void draw_title_overlay(std::span<std::uint8_t> frame, std::uint32_t width, std::uint32_t height,
                        std::string_view text, float opacity);

// One line centred horizontally on `baseline_y`, blended at `alpha` in `colour`; pixels outside
// the frame are skipped and every pixel drawn gets alpha 255.
void draw_centered_line(std::span<std::uint8_t> frame, std::uint32_t width, std::uint32_t height, const Font& font,
                        std::string_view line, float size, float letter_spacing, float baseline_y, float alpha,
                        Rgb8 colour);

// The placement of a title's lines, worked out before anything is drawn.
struct TitleLine {
  std::string text;
  float size = 0.0f;
  float letter_spacing = 0.0f;
  float baseline_y = 0.0f;
  Rgb8 colour{};
};

struct TitleLayout {
  bool lower_third = false;
  std::vector<TitleLine> lines;  // never empty
};

// The layout of `text` on a frame `height` pixels high, or nothing when no line is left to draw.
std::optional<TitleLayout> layout_title(std::string_view text, std::uint32_t height);

// The first row of a lower third's darkened band.
std::uint32_t lower_band_top(std::uint32_t height);

// draw_title_overlay with the given font (null draws nothing).
void draw_title_overlay_with(const Font* font, std::span<std::uint8_t> frame, std::uint32_t width,
                             std::uint32_t height, std::string_view text, float opacity);

}  // namespace ov_engine::titles

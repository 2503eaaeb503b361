#pragma once
// Title overlays drawn on the CPU onto an RGBA8 frame after the picture engine: a centred
// title of one or more lines, or, for a text that begins "lower:", a lower third over a
// darkened band at the bottom of the frame. Glyphs come from one system font, found once per
// process, and a fallback font for the characters it lacks; without the system font, titles
// draw nothing.
//
// Sizes are font pixel scales: a glyph is scaled so that the font's ascent-to-descent height
// measures that many pixels.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ov_engine::titles {

using Rgb8 = std::array<std::uint8_t, 3>;

// A parsed scalable font, read-only once loaded; any thread may draw with it.
class Font {
 public:
  // The file's first face, or nothing when it cannot be read or holds no scalable font. The
  // first of `fallbacks` that loads supplies the characters the face lacks; one that no font
  // holds is drawn as the face's missing-glyph box.
  static std::shared_ptr<const Font> load(const std::filesystem::path& file,
                                          std::span<const std::filesystem::path> fallbacks = {});
  // The first of the files that loads.
  static std::shared_ptr<const Font> load_first(std::span<const std::filesystem::path> files,
                                                std::span<const std::filesystem::path> fallbacks = {});

  // Whether a fallback font was loaded beside the face.
  bool has_fallback() const;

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

// The process's font: loaded from system_font_files(), with the first installed of
// ov_core::fonts::fallback_font_files() for other scripts, by the first caller (exactly once even
// when threads race) and kept; null for the rest of the run when none loads.
const Font* system_font();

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

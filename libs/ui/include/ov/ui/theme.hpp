#pragma once
// The desktop look: palette, fonts, text sizes, spacing, and the widgets every panel shares.
//
// Use from a view:
//
//     #include "ov/ui/theme.hpp"
//     namespace theme = ov_app::theme;
//     theme::section_heading("Grade");
//     if (theme::pro_slider("Exposure", grade.exposure, -4.0f, 4.0f)) changed = true;
//     theme::prop_row("Frames", text, theme::COLOR_TEXT);
//     ImGui::PushFont(theme::font(theme::FontRole::Heading)); ... ImGui::PopFont();
//
// Rules that keep views safe and testable:
//  - Text from a project, an agent or a service is drawn with ImGui::TextUnformatted (or the
//    `label` helpers below), never as a format string or a widget label.
//  - Widgets repeated per record sit under ImGui::PushID(record id). The shared widgets also
//    mix their own layout position into their id, so two sliders labelled alike in one scope
//    never move together even when a caller forgets.
//  - Every shared widget records its sensing area under its label (see ov/ui/item_rects.hpp),
//    so the UI test driver can find it by name.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <imgui.h>

namespace ov_app::theme {

// ---- Palette (all opaque) ----
inline constexpr ImU32 rgba(uint32_t hex) {
  // #rrggbbaa -> ImGui's packed ABGR
  return IM_COL32((hex >> 24) & 0xff, (hex >> 16) & 0xff, (hex >> 8) & 0xff, hex & 0xff);
}

inline constexpr ImU32 COLOR_BG_DEEP = rgba(0x0d0d0dff);      // text fields, code, thumbnail placeholders
inline constexpr ImU32 COLOR_BG_PANEL = rgba(0x131313ff);     // panel fill
inline constexpr ImU32 COLOR_BG_WINDOW = rgba(0x191919ff);    // windows, rows, header bars, cards
inline constexpr ImU32 COLOR_BG_HOVER = rgba(0x212121ff);     // hovered fill, tracks, selected tab
inline constexpr ImU32 COLOR_LINE = rgba(0x222222ff);         // hair lines, resting borders
inline constexpr ImU32 COLOR_LINE_STRONG = rgba(0x363636ff);  // hovered border, window border
inline constexpr ImU32 COLOR_TEXT = rgba(0xecececff);         // default text
inline constexpr ImU32 COLOR_TEXT_DIM = rgba(0x9e9e9eff);     // labels, secondary text, resting icons
inline constexpr ImU32 COLOR_TEXT_FAINT = rgba(0x6b6b6bff);   // section headings, hints
inline constexpr ImU32 COLOR_ACCENT = rgba(0x4c7eb8ff);       // selection and activity
inline constexpr ImU32 COLOR_ACCENT_BG = rgba(0x182434ff);    // pressed fill, text selection
inline constexpr ImU32 COLOR_READY = rgba(0x489c7cff);        // ready states: configured, picked, agent work

// Widget-only colours.
inline constexpr ImU32 COLOR_SLIDER_FILL = rgba(0x626872ff);
inline constexpr ImU32 COLOR_SLIDER_FILL_HOT = rgba(0x8e98a6ff);
inline constexpr ImU32 COLOR_SLIDER_HANDLE = rgba(0xbabec6ff);
inline constexpr ImU32 COLOR_SLIDER_HANDLE_HOT = rgba(0xecececff);
inline constexpr ImU32 COLOR_KNOB_ON = rgba(0xffffffff);
inline constexpr ImU32 COLOR_KNOB_OFF = rgba(0x9e9e9eff);

inline ImVec4 to_vec4(ImU32 c) { return ImGui::ColorConvertU32ToFloat4(c); }

// ---- Fonts and text sizes ----
// One atlas font per size the desktop uses. Body is the default font of the context.
enum class FontRole : uint8_t {
  Body,        // 12, proportional (the default)
  Heading,     // 16, proportional
  Button,      // 11.5, proportional (labels of the shared widgets too)
  Small,       // 10.5, proportional
  Mono,        // 11.5, monospace
  MonoValue,   // 11, monospace (slider and property values)
  HeadingBold, // 10, bold proportional (section headings)
};
inline constexpr int kFontRoleCount = 7;
float font_size(FontRole role);

// The font of a role in the current context's atlas (the default font when the atlas was not
// built by `build_fonts`). Never null inside a frame.
ImFont* font(FontRole role);

struct FontSources {
  // DejaVu stands in for the system fonts. A file that can't be read is skipped silently and
  // the toolkit's built-in font serves that family at the same sizes.
  std::filesystem::path proportional = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  std::filesystem::path bold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
  std::filesystem::path monospace = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
};

// The characters every font holds (Latin-1, Latin Extended-A/-B, Greek, Cyrillic, the program's
// signs) as an ImGui range list; others join as texts bring them (ov/ui/glyphs.hpp).
const ImWchar* glyph_ranges();

// ui::build_fonts_with (ov/ui/glyphs.hpp) with no noted characters. Returns whether every font
// file was read (false: some roles use the built-in font).
bool build_fonts(ImFontAtlas& atlas, const FontSources& sources = {});

// Colours, corner radii, borders and spacing onto `style` (the dark preset, overridden).
void apply_style(ImGuiStyle& style);

// Installs fonts, visuals, text sizes and spacing into the current ImGui context. Called once,
// before any other UI work. The renderer back end uploads the atlas afterwards.
void apply_modern_cinema_theme(const FontSources& sources = {});

// ---- Shared widgets (stateless; the caller owns every value) ----

// A label line (dim label, right-aligned signed two-decimal value) above a thin track that
// senses clicks and drags. Returns true when this call changed `value`.
bool pro_slider(std::string_view label, float& value, float min, float max);
// A label with a 30 x 16 switch on the right. Returns true on the frame of the click.
bool pro_toggle(std::string_view label, bool& value);
// An upper-cased, faint, bold heading with space around it.
void section_heading(std::string_view text);
// A full-width 24-point bar (window fill, margins 8/4) whose contents are one horizontal row,
// with a hair line along its bottom edge.
void panel_header_bar(const std::function<void()>& contents);
// A dim label with a right-aligned monospace value in `value_color`, then a hair line.
void prop_row(std::string_view label, std::string_view value, ImU32 value_color);

// A header tab: the label in COLOR_TEXT on COLOR_BG_HOVER with a border when `current`, dim and
// bare otherwise. Returns true when clicked.
bool header_tab(std::string_view label, bool current);

// Text drawn as given (never interpreted as a format), optionally coloured.
void label(std::string_view text);
void label(std::string_view text, ImU32 color);
// Moves the cursor so that an item of `width` ends at the right edge of the available region.
void align_right(float width);

// ---- Pure parts of the widgets (what the tests check) ----

// "+0.50", "-1.25", "-0.00" for -0.004, "+0.00" for 0.
std::string format_slider_value(float value);
// The value under the pointer: t = clamp((x - left) / max(width, 1), 0, 1); min + (max - min) t.
float slider_value_at(float pointer_x, float strip_left, float strip_width, float min, float max);
// The filled fraction (value - min) / max(max - min, 0.0001), clamped to 0..1.
float slider_fill_fraction(float value, float min, float max);
// Double-click value: 0 when min < 0 < max, else 1 clamped into [min, max].
float slider_reset_value(float min, float max);

// `text` as it fits in `max_width` points when drawn in `font` at `size`: whole when it fits,
// else its longest prefix of whole characters (trailing blanks dropped) followed by "…";
// "…" alone, or nothing, when even a prefix of one character is too wide.
std::string fit_text(const ImFont* font, float size, std::string_view text, float max_width);

// Upper case that understands UTF-8 (é -> É, ß stays), for headings. Invalid bytes pass through.
std::string to_upper_utf8(std::string_view text);

}  // namespace ov_app::theme

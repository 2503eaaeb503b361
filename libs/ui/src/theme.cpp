#include "ov/ui/theme.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <clocale>
#include <cstring>
#include <cmath>
#include <cwctype>
#include <deque>
#include <fstream>
#include <vector>
#include <locale.h>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>

#include <fmt/format.h>

#include "atlas_build.hpp"
#include "ov/ui/glyphs.hpp"
#include "ov/ui/item_rects.hpp"
#include "widget_id.hpp"

namespace ov_app::theme {

namespace {

constexpr std::array<float, kFontRoleCount> kSizes = {12.0f, 16.0f, 11.5f, 10.5f, 11.5f, 11.0f, 10.0f};

// A font file read whole; empty when it can't be read.
std::vector<char> read_font(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return {};
  return bytes;
}

void push_widget_id(std::string_view text) { ov_app::ui::detail::push_shared_widget_id(text); }
void pop_widget_id() { ov_app::ui::detail::pop_shared_widget_id(); }

float text_width(FontRole role, std::string_view text) {
  ImFont* f = font(role);
  return f->CalcTextSizeA(font_size(role), FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
}

void text_in(FontRole role, std::string_view text, ImU32 color) {
  ui::note_text(text);
  ImGui::PushFont(font(role));
  ImGui::PushStyleColor(ImGuiCol_Text, color);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

}  // namespace

float font_size(FontRole role) { return kSizes[static_cast<size_t>(role)]; }

ImFont* font(FontRole role) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  int i = static_cast<int>(role);
  if (atlas->Fonts.Size == kFontRoleCount) return atlas->Fonts[i];
  return atlas->Fonts.Size > 0 ? atlas->Fonts[0] : ImGui::GetFont();
}

const ImWchar* glyph_ranges() {
  static const ImWchar ranges[] = {
      0x0020, 0x00FF,  // Basic Latin, Latin-1 (·, ×, °, é, ÷)
      0x0100, 0x024F,  // Latin Extended-A and -B (Ł, ź, ő, ș)
      0x0370, 0x03FF,  // Greek
      0x0400, 0x052F,  // Cyrillic and its supplement
      0x2010, 0x2027,  // dashes, quotes, bullet, ellipsis
      0x2030, 0x203A,  // per mille, single angle quotes (›)
      0x2190, 0x21FF,  // arrows (← →, ↻)
      0x2212, 0x2212,  // minus sign
      0x2248, 0x2248,  // almost equal
      0x2260, 0x2265,  // not equal, ≤, ≥
      0x25A0, 0x25FF,  // geometric shapes (▶ ▸ ▾ ○ ●)
      0x2605, 0x2606,  // stars
      0x2713, 0x2718,  // check marks and crosses
      0,
  };
  return ranges;
}

namespace {

// The box drawn for a character no loaded font holds. It takes the place of the white square,
// which looks the same, so no other character's slot is spent on it.
constexpr ImWchar kBoxChar = 0x25A1;

std::map<const ImFontAtlas*, detail::BuiltFonts>& built_atlases() {  // UI thread only
  static std::map<const ImFontAtlas*, detail::BuiltFonts> atlases;
  return atlases;
}

// Font files read once per process: the fonts letters are merged from are large, and every
// build merges from them again. Builds run on the UI thread and on the font worker.
const std::vector<char>& cached_font(const std::filesystem::path& path) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::vector<char>> files;
  std::lock_guard lock(mutex);
  auto it = files.find(path);
  if (it == files.end()) it = files.emplace(path, read_font(path)).first;
  return it->second;  // never changed once read, and a map's entries stay where they are
}

// An outlined rectangle in the atlas rectangle reserved for a box glyph.
void paint_box(ImFontAtlas& atlas, int rect_id) {
  const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(rect_id);
  if (r == nullptr || !r->IsPacked() || atlas.TexPixelsAlpha8 == nullptr) return;
  for (int y = 0; y < r->Height; ++y) {
    for (int x = 0; x < r->Width; ++x) {
      const bool edge = x == 0 || y == 0 || x == r->Width - 1 || y == r->Height - 1;
      atlas.TexPixelsAlpha8[(r->Y + y) * atlas.TexWidth + r->X + x] = edge ? 0xFF : 0x00;
    }
  }
}

// Makes the box the glyph of every character `font` lacks (ImGui would take U+FFFD or "?").
void use_box_for_missing(ImFont& font) {
  const ImFontGlyph* box = font.FindGlyphNoFallback(kBoxChar);
  if (box == nullptr) return;
  font.FallbackChar = kBoxChar;
  font.FallbackGlyph = box;
  font.FallbackAdvanceX = box->AdvanceX;
  for (int c = 0; c < font.IndexLookup.Size && c < font.IndexAdvanceX.Size; ++c) {
    if (font.IndexLookup[c] == static_cast<ImWchar>(-1) && c != '\t') font.IndexAdvanceX[c] = box->AdvanceX;
  }
}

using LettersByFace = std::map<ov_fonts::Face, std::set<char32_t>>;

// The letters of `extra_ranges` that the font file of a role lacks, by the installed face that
// holds each. Asks the letter lookup about each letter, which is slow the first time (font
// configuration): nothing when `stop` is requested meanwhile.
std::optional<LettersByFace> lacking_letters(ov_fonts::LetterFonts* letters, const std::filesystem::path& own_file,
                                             bool own_read, const std::vector<ImWchar>& extra_ranges,
                                             const std::stop_token& stop) {
  LettersByFace by_face;
  if (letters == nullptr) return by_face;
  const ov_fonts::Face own{own_file, 0};
  for (std::size_t r = 0; r + 1 < extra_ranges.size(); r += 2) {
    for (char32_t c = extra_ranges[r]; c <= extra_ranges[r + 1]; ++c) {
      if (stop.stop_requested()) return std::nullopt;
      if (own_read && letters->holds(own, c)) continue;
      const auto face = letters->face_for(c);
      if (!face || *face == own) continue;
      by_face[*face].insert(c);
    }
  }
  return by_face;
}

// Ascending letters as an ImGui range list.
std::vector<ImWchar> as_ranges(const std::set<char32_t>& letters) {
  std::vector<ImWchar> ranges;
  for (char32_t c : letters) {
    if (!ranges.empty() && ranges.back() + 1 == static_cast<ImWchar>(c)) {
      ranges.back() = static_cast<ImWchar>(c);
    } else {
      ranges.insert(ranges.end(), {static_cast<ImWchar>(c), static_cast<ImWchar>(c)});
    }
  }
  ranges.push_back(0);
  return ranges;
}

// Where ImGui places a glyph's top: its font's ascent, rounded.
float rounded_ascent(const ImFont& font) { return std::floor(font.Ascent + 0.5f); }

}  // namespace

namespace detail {

// Letters taken from other fonts (a project's hanzi, kana, hangul ...) can number thousands, so
// they cost the atlas most of its size. They are rasterised once per whole pixel size and
// shared by the roles whose sizes round to it (11.5 and 12), without oversampling: at 10 to 16
// pixels an ideograph's strokes gain nothing visible from it. The roles' own letters (Latin,
// Greek, Cyrillic, the program's signs) keep their exact sizes and their oversampling.
std::optional<bool> build_atlas(ImFontAtlas& atlas, const FontRecipe& recipe, const std::vector<ImWchar>& extra_ranges,
                                std::stop_token stop) {
  atlas.Clear();
  const FontSources& sources = recipe.sources;
  std::vector<ImWchar> own_ranges;
  for (const ImWchar* r = glyph_ranges(); r[0] != 0; r += 2) own_ranges.insert(own_ranges.end(), {r[0], r[1]});
  own_ranges.insert(own_ranges.end(), extra_ranges.begin(), extra_ranges.end());
  if (own_ranges.empty() || own_ranges.back() != 0) own_ranges.push_back(0);

  struct Role {
    ImFont* font = nullptr;
    int pixels = 0;
  };
  std::array<Role, kFontRoleCount> roles{};
  // The letters each role's file lacks, worked out once per file: most roles share one.
  std::map<std::filesystem::path, LettersByFace> lacking;
  // The borrowed letters by whole pixel size, and the font the build gathers them in.
  struct Borrowed {
    LettersByFace faces;
    ImFont* font = nullptr;
  };
  std::map<int, Borrowed> borrowed;
  std::vector<int> box_rects;

  // Read once: the atlas is built again whenever names bring new characters.
  const std::vector<char>& prop = cached_font(sources.proportional);
  const std::vector<char>& bold = cached_font(sources.bold);
  const std::vector<char>& mono = cached_font(sources.monospace);
  bool all = true;
  for (int i = 0; i < kFontRoleCount; ++i) {
    auto role = static_cast<FontRole>(i);
    const bool is_mono = role == FontRole::Mono || role == FontRole::MonoValue;
    const bool is_bold = role == FontRole::HeadingBold && !bold.empty();
    const std::filesystem::path& file = is_mono ? sources.monospace : is_bold ? sources.bold : sources.proportional;
    const std::vector<char>& bytes = is_mono ? mono : is_bold ? bold : prop;
    const float size = kSizes[static_cast<size_t>(i)];
    ImFont* font = nullptr;
    if (!bytes.empty()) {
      // ImGui frees font data it owns; hand it a copy made with its allocator.
      ImFontConfig cfg;
      cfg.OversampleH = 2;
      cfg.OversampleV = 1;
      cfg.PixelSnapH = false;
      void* data = IM_ALLOC(bytes.size());
      std::memcpy(data, bytes.data(), bytes.size());
      cfg.FontDataOwnedByAtlas = true;
      font = atlas.AddFontFromMemoryTTF(data, static_cast<int>(bytes.size()), size, &cfg, own_ranges.data());
    }
    const bool own = font != nullptr;
    if (!own) {
      // The toolkit's own font serves the family at this size.
      ImFontConfig fallback_cfg;
      fallback_cfg.SizePixels = size;
      font = atlas.AddFontDefault(&fallback_cfg);
    }
    all = own && all;
    const int pixels = static_cast<int>(std::round(size));
    roles[static_cast<size_t>(i)] = Role{font, pixels};
    auto known = lacking.find(file);
    if (known == lacking.end()) {
      auto found = lacking_letters(recipe.letters, file, own, extra_ranges, stop);
      if (!found) return std::nullopt;
      known = lacking.emplace(file, std::move(*found)).first;
    }
    for (const auto& [face, letters] : known->second) borrowed[pixels].faces[face].insert(letters.begin(), letters.end());
    const float w = std::max(std::round(size * 0.5f), 3.0f);
    const float h = std::max(std::round(size * 0.7f), 3.0f);
    const float gap = std::max(std::round(size * 0.1f), 1.0f);
    box_rects.push_back(atlas.AddCustomRectFontGlyph(font, kBoxChar, static_cast<int>(w), static_cast<int>(h),
                                                     w + 2.0f * gap, ImVec2(gap, std::round(size * 0.8f) - h)));
  }
  // One font per pixel size gathers the borrowed letters; the first face that holds one wins.
  std::deque<std::vector<ImWchar>> borrowed_ranges;  // ImGui reads them until the build
  for (auto& [pixels, b] : borrowed) {
    for (const auto& [face, letters] : b.faces) {
      const std::vector<char>& other = cached_font(face.file);
      if (other.empty() || letters.empty()) continue;
      borrowed_ranges.push_back(as_ranges(letters));
      ImFontConfig cfg;
      cfg.MergeMode = b.font != nullptr;
      cfg.FontNo = face.index;
      cfg.OversampleH = 1;
      cfg.OversampleV = 1;
      cfg.PixelSnapH = false;
      cfg.FontDataOwnedByAtlas = false;  // the cached bytes outlive every build
      ImFont* f = atlas.AddFontFromMemoryTTF(const_cast<char*>(other.data()), static_cast<int>(other.size()),
                                             static_cast<float>(pixels), &cfg, borrowed_ranges.back().data());
      if (b.font == nullptr) b.font = f;
    }
  }
  if (stop.stop_requested()) return std::nullopt;
  atlas.Build();
  for (int id : box_rects) paint_box(atlas, id);

  // Each role takes the borrowed letters it lacks from the font of its pixel size, placed on
  // its own baseline.
  for (const Role& r : roles) {
    auto it = borrowed.find(r.pixels);
    if (it == borrowed.end() || it->second.font == nullptr) continue;
    const ImFont& from = *it->second.font;
    const float dy = rounded_ascent(*r.font) - rounded_ascent(from);
    bool added = false;
    for (const ImFontGlyph& g : from.Glyphs) {
      const auto c = static_cast<ImWchar>(g.Codepoint);
      if (r.font->FindGlyphNoFallback(c) != nullptr) continue;
      r.font->AddGlyph(nullptr, c, g.X0, g.Y0 + dy, g.X1, g.Y1 + dy, g.U0, g.V0, g.U1, g.V1, g.AdvanceX);
      added = true;
    }
    if (added) r.font->BuildLookupTable();
  }
  // The gathering fonts were only a means: the atlas holds one font per role.
  for (auto& [pixels, b] : borrowed) {
    if (b.font == nullptr) continue;
    atlas.Fonts.find_erase(b.font);
    IM_DELETE(b.font);
  }
  // Nothing of the build's input is needed any more (the fonts' copies of their files above all).
  atlas.ClearInputData();
  for (ImFont* f : atlas.Fonts) use_box_for_missing(*f);
  return all;
}

const BuiltFonts* built_fonts(const ImFontAtlas& atlas) {
  auto it = built_atlases().find(&atlas);
  return it == built_atlases().end() ? nullptr : &it->second;
}

void remember_fonts(const ImFontAtlas& atlas, const BuiltFonts& built) { built_atlases()[&atlas] = built; }

}  // namespace detail

bool build_fonts(ImFontAtlas& atlas, const FontSources& sources) {
  return ui::build_fonts_with(atlas, sources, nullptr);
}

}  // namespace ov_app::theme

namespace ov_app::ui {

namespace {
std::vector<ImWchar> ranges_of(const GlyphSet* set) { return set != nullptr ? set->ranges() : std::vector<ImWchar>{0}; }
}  // namespace

bool build_fonts_with(ImFontAtlas& atlas, const theme::FontSources& sources, const GlyphSet* extra,
                      ov_fonts::LetterFonts* letters) {
  theme::detail::BuiltFonts built{{sources, letters}, extra, extra != nullptr ? extra->generation() : 0};
  theme::detail::remember_fonts(atlas, built);
  return theme::detail::build_atlas(atlas, built.recipe, ranges_of(extra)).value_or(false);
}

bool refresh_fonts(ImFontAtlas& atlas) {
  auto it = theme::built_atlases().find(&atlas);
  if (it == theme::built_atlases().end() || it->second.extra == nullptr) return false;
  theme::detail::BuiltFonts& built = it->second;
  if (built.extra->generation() == built.generation && atlas.IsBuilt()) return false;
  built.generation = built.extra->generation();
  theme::detail::build_atlas(atlas, built.recipe, ranges_of(built.extra));
  return true;
}

void forget_fonts(const ImFontAtlas& atlas) { theme::built_atlases().erase(&atlas); }

}  // namespace ov_app::ui

namespace ov_app::theme {

void apply_style(ImGuiStyle& style) {
  ImGui::StyleColorsDark(&style);
  ImVec4* c = style.Colors;
  auto set = [c](ImGuiCol col, ImU32 v) { c[col] = to_vec4(v); };
  set(ImGuiCol_Text, COLOR_TEXT);
  set(ImGuiCol_TextDisabled, COLOR_TEXT_FAINT);
  set(ImGuiCol_WindowBg, COLOR_BG_WINDOW);
  set(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  set(ImGuiCol_PopupBg, COLOR_BG_WINDOW);
  set(ImGuiCol_Border, COLOR_LINE_STRONG);
  set(ImGuiCol_BorderShadow, IM_COL32(0, 0, 0, 0));
  // Text fields sit on the extreme background; hovered and pressed as the widget states.
  set(ImGuiCol_FrameBg, COLOR_BG_DEEP);
  set(ImGuiCol_FrameBgHovered, COLOR_BG_HOVER);
  set(ImGuiCol_FrameBgActive, COLOR_ACCENT_BG);
  set(ImGuiCol_TitleBg, COLOR_BG_PANEL);
  set(ImGuiCol_TitleBgActive, COLOR_BG_WINDOW);
  set(ImGuiCol_TitleBgCollapsed, COLOR_BG_PANEL);
  set(ImGuiCol_MenuBarBg, COLOR_BG_PANEL);
  set(ImGuiCol_ScrollbarBg, COLOR_BG_PANEL);
  set(ImGuiCol_ScrollbarGrab, COLOR_LINE_STRONG);
  set(ImGuiCol_ScrollbarGrabHovered, rgba(0x464646ff));
  set(ImGuiCol_ScrollbarGrabActive, COLOR_ACCENT);
  set(ImGuiCol_CheckMark, COLOR_TEXT);
  set(ImGuiCol_SliderGrab, COLOR_TEXT_DIM);
  set(ImGuiCol_SliderGrabActive, COLOR_ACCENT);
  // Buttons paint the dark preset's weaker fill.
  set(ImGuiCol_Button, rgba(0x3c3c3cff));
  set(ImGuiCol_ButtonHovered, rgba(0x464646ff));
  set(ImGuiCol_ButtonActive, rgba(0x373737ff));
  set(ImGuiCol_Header, COLOR_BG_HOVER);
  set(ImGuiCol_HeaderHovered, COLOR_BG_HOVER);
  set(ImGuiCol_HeaderActive, COLOR_ACCENT_BG);
  set(ImGuiCol_Separator, COLOR_LINE);
  set(ImGuiCol_SeparatorHovered, COLOR_LINE_STRONG);
  set(ImGuiCol_SeparatorActive, COLOR_ACCENT);
  set(ImGuiCol_ResizeGrip, IM_COL32(0, 0, 0, 0));
  set(ImGuiCol_ResizeGripHovered, COLOR_LINE_STRONG);
  set(ImGuiCol_ResizeGripActive, COLOR_ACCENT);
  set(ImGuiCol_Tab, COLOR_BG_WINDOW);
  set(ImGuiCol_TabHovered, COLOR_BG_HOVER);
  set(ImGuiCol_TabActive, COLOR_BG_HOVER);
  set(ImGuiCol_TabUnfocused, COLOR_BG_WINDOW);
  set(ImGuiCol_TabUnfocusedActive, COLOR_BG_HOVER);
  set(ImGuiCol_TableHeaderBg, COLOR_BG_WINDOW);
  set(ImGuiCol_TableBorderStrong, COLOR_LINE_STRONG);
  set(ImGuiCol_TableBorderLight, COLOR_LINE);
  set(ImGuiCol_TableRowBg, IM_COL32(0, 0, 0, 0));
  set(ImGuiCol_TableRowBgAlt, COLOR_BG_WINDOW);
  set(ImGuiCol_TextSelectedBg, COLOR_ACCENT_BG);
  set(ImGuiCol_NavHighlight, COLOR_ACCENT);
  set(ImGuiCol_PlotLines, COLOR_TEXT_DIM);
  set(ImGuiCol_PlotHistogram, COLOR_ACCENT);

  style.WindowRounding = 7.0f;
  style.WindowBorderSize = 1.0f;
  style.ChildRounding = 0.0f;
  style.ChildBorderSize = 0.0f;
  style.PopupRounding = 6.0f;
  style.PopupBorderSize = 1.0f;
  style.FrameRounding = 4.0f;
  style.FrameBorderSize = 1.0f;
  style.GrabRounding = 4.0f;
  style.TabRounding = 4.0f;
  style.ScrollbarRounding = 4.0f;
  style.ItemSpacing = ImVec2(6.0f, 6.0f);
  style.ItemInnerSpacing = ImVec2(6.0f, 6.0f);
  style.FramePadding = ImVec2(8.0f, 4.0f);
  style.WindowPadding = ImVec2(12.0f, 12.0f);
  style.WindowMinSize = ImVec2(32.0f, 32.0f);
}

void apply_modern_cinema_theme(const FontSources& sources) {
  ImGuiIO& io = ImGui::GetIO();
  // An atlas that already holds the theme's fonts (one shared between contexts) is kept.
  if (io.Fonts->Fonts.Size != kFontRoleCount || !io.Fonts->IsBuilt())
    ui::build_fonts_with(*io.Fonts, sources, &ui::noted_glyphs());
  io.FontDefault = io.Fonts->Fonts.Size > 0 ? io.Fonts->Fonts[0] : nullptr;
  apply_style(ImGui::GetStyle());
}

// ---- Widgets ----

void label(std::string_view text) {
  ui::note_text(text);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

void label(std::string_view text, ImU32 color) {
  ImGui::PushStyleColor(ImGuiCol_Text, color);
  label(text);
  ImGui::PopStyleColor();
}

void align_right(float width) {
  ImGui::SameLine();
  float avail = ImGui::GetContentRegionAvail().x;
  if (avail > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + avail - width);
}

bool pro_slider(std::string_view text, float& value, float min, float max) {
  push_widget_id(text);
  text_in(FontRole::Button, text, COLOR_TEXT_DIM);
  std::string shown = format_slider_value(value);
  align_right(text_width(FontRole::MonoValue, shown));
  text_in(FontRole::MonoValue, shown, COLOR_TEXT);

  float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  ImGui::InvisibleButton("##strip", ImVec2(width, 14.0f));
  ov_app::ui::record_item(text);
  const ImVec2 smin = ImGui::GetItemRectMin();
  const ImVec2 smax = ImGui::GetItemRectMax();
  const bool hot = ImGui::IsItemHovered() || ImGui::IsItemActive();
  bool changed = false;
  const ImGuiIO& io = ImGui::GetIO();
  if (ImGui::IsItemActive() && ImGui::IsMousePosValid(&io.MousePos)) {
    float next = slider_value_at(io.MousePos.x, smin.x, smax.x - smin.x, min, max);
    if (std::fabs(next - value) > 0.0001f) {
      value = next;
      changed = true;
    }
  }
  if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
    value = slider_reset_value(min, max);
    changed = true;
  }

  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float cy = (smin.y + smax.y) * 0.5f;
  const ImVec2 tmin(smin.x, cy - 1.5f);
  const ImVec2 tmax(smax.x, cy + 1.5f);
  dl->AddRectFilled(tmin, tmax, COLOR_BG_HOVER, 1.5f);
  const float f = slider_fill_fraction(value, min, max);
  const float fx = tmin.x + (tmax.x - tmin.x) * f;
  if (fx > tmin.x) dl->AddRectFilled(tmin, ImVec2(fx, tmax.y), hot ? COLOR_SLIDER_FILL_HOT : COLOR_SLIDER_FILL, 1.5f);
  dl->AddRectFilled(ImVec2(fx - 1.5f, cy - 5.0f), ImVec2(fx + 1.5f, cy + 5.0f),
                    hot ? COLOR_SLIDER_HANDLE_HOT : COLOR_SLIDER_HANDLE, 1.5f);
  ImGui::Dummy(ImVec2(0.0f, 4.0f));
  pop_widget_id();
  return changed;
}

bool pro_toggle(std::string_view text, bool& value) {
  push_widget_id(text);
  text_in(FontRole::Button, text, COLOR_TEXT_DIM);
  align_right(30.0f);
  bool changed = false;
  if (ImGui::InvisibleButton("##switch", ImVec2(30.0f, 16.0f))) {
    value = !value;
    changed = true;
  }
  ov_app::ui::record_item(text);
  const ImVec2 a = ImGui::GetItemRectMin();
  const ImVec2 b = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float cy = (a.y + b.y) * 0.5f;
  if (value) {
    dl->AddRectFilled(a, b, COLOR_ACCENT, 8.0f);
    dl->AddRect(a, b, COLOR_ACCENT, 8.0f, 0, 1.0f);
    dl->AddCircleFilled(ImVec2(b.x - 8.0f, cy), 5.5f, COLOR_KNOB_ON);
  } else {
    dl->AddRectFilled(a, b, COLOR_BG_HOVER, 8.0f);
    dl->AddRect(a, b, COLOR_LINE_STRONG, 8.0f, 0, 1.0f);
    dl->AddCircleFilled(ImVec2(a.x + 8.0f, cy), 5.5f, COLOR_KNOB_OFF);
  }
  ImGui::Dummy(ImVec2(0.0f, 4.0f));
  pop_widget_id();
  return changed;
}

void section_heading(std::string_view text) {
  ImGui::Dummy(ImVec2(0.0f, 8.0f));
  text_in(FontRole::HeadingBold, to_upper_utf8(text), COLOR_TEXT_FAINT);
  ImGui::Dummy(ImVec2(0.0f, 4.0f));
}

void prop_row(std::string_view text, std::string_view value, ImU32 value_color) {
  const float left = ImGui::GetCursorScreenPos().x;
  const float right = left + ImGui::GetContentRegionAvail().x;
  text_in(FontRole::Button, text, COLOR_TEXT_DIM);
  align_right(text_width(FontRole::MonoValue, value));
  text_in(FontRole::MonoValue, value, value_color);
  const float y = ImGui::GetItemRectMax().y + 2.0f;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(left, y), ImVec2(right, y), COLOR_LINE, 1.0f);
  ImGui::Dummy(ImVec2(0.0f, 4.0f));
}

void panel_header_bar(const std::function<void()>& contents) {
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const float height = 24.0f + 8.0f;  // the row and the margins above and below it
  push_widget_id("##panel_header_bar");
  ImGui::PushStyleColor(ImGuiCol_ChildBg, COLOR_BG_WINDOW);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8.0f, 4.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 0.0f);
  ImGui::BeginChild("##bar", ImVec2(width, height), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_AlwaysUseWindowPadding);
  // Centre a row of frame-height items in the 24-point row.
  const float item_h = ImGui::GetFrameHeight();
  if (item_h < 24.0f) ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (24.0f - item_h) * 0.5f);
  ImGui::BeginGroup();
  if (contents) contents();
  ImGui::EndGroup();
  ImGui::EndChild();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
  pop_widget_id();
  const float y = p0.y + height;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(p0.x, y), ImVec2(p0.x + width, y), COLOR_LINE, 1.0f);
}

bool header_tab(std::string_view text, bool current) {
  push_widget_id(text);
  const ImVec2 pad(8.0f, 4.0f);
  const float tw = text_width(FontRole::Button, text);
  const ImVec2 size(tw + pad.x * 2.0f, font_size(FontRole::Button) + pad.y * 2.0f);
  const bool clicked = ImGui::InvisibleButton("##tab", size);
  ov_app::ui::record_item(text);
  const ImVec2 a = ImGui::GetItemRectMin();
  const ImVec2 b = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (current) {
    dl->AddRectFilled(a, b, COLOR_BG_HOVER, 4.0f);
    dl->AddRect(a, b, COLOR_LINE, 4.0f, 0, 1.0f);
  }
  dl->AddText(font(FontRole::Button), font_size(FontRole::Button), ImVec2(a.x + pad.x, a.y + pad.y),
              current ? COLOR_TEXT : COLOR_TEXT_DIM, text.data(), text.data() + text.size());
  pop_widget_id();
  return clicked;
}

// ---- Pure parts ----

std::string format_slider_value(float value) { return fmt::format("{:+.2f}", value); }

float slider_value_at(float pointer_x, float strip_left, float strip_width, float min, float max) {
  float t = (pointer_x - strip_left) / std::max(strip_width, 1.0f);
  t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
  return min + (max - min) * t;
}

float slider_fill_fraction(float value, float min, float max) {
  float f = (value - min) / std::max(max - min, 0.0001f);
  if (!(f > 0.0f)) return 0.0f;  // NaN too
  return f > 1.0f ? 1.0f : f;
}

float slider_reset_value(float min, float max) {
  if (min < 0.0f && 0.0f < max) return 0.0f;
  // Written out: std::clamp is undefined for min > max.
  float v = 1.0f;
  if (v > max) v = max;
  if (v < min) v = min;
  return v;
}

std::string fit_text(const ImFont* font, float size, std::string_view text, float max_width) {
  ui::note_text(text);  // measured with the glyphs it will be drawn with, from the next frame on
  auto width = [&](std::string_view t) {
    return font->CalcTextSizeA(size, FLT_MAX, 0.0f, t.data(), t.data() + t.size()).x;
  };
  if (width(text) <= max_width) return std::string(text);
  static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  const float room = max_width - width(kEllipsis);
  if (room < 0.0f) return {};
  // Prefix ends at character starts (not UTF-8 continuation bytes); the widths only grow.
  std::vector<size_t> ends;
  for (size_t i = 1; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ends.push_back(i);
  size_t lo = 0, hi = ends.size();  // ends[0..lo) fit
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (width(text.substr(0, ends[mid])) <= room) lo = mid + 1;
    else hi = mid;
  }
  std::string_view kept = lo == 0 ? std::string_view() : text.substr(0, ends[lo - 1]);
  while (!kept.empty() && (kept.back() == ' ' || kept.back() == '\t')) kept.remove_suffix(1);
  return std::string(kept) + std::string(kEllipsis);
}

std::string to_upper_utf8(std::string_view text) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  auto put = [&out](char32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  };
  while (i < n) {
    unsigned char b = s[i];
    char32_t c = 0;
    size_t len = 0;
    if (b < 0x80) {
      c = b;
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      c = b & 0x1F;
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      c = b & 0x0F;
      len = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      c = b & 0x07;
      len = 4;
    }
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      else c = (c << 6) | (s[i + k] & 0x3F);
    }
    if (ok && ((len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (len == 4 && (c < 0x10000 || c > 0x10FFFF))))
      ok = false;
    if (!ok) {
      out.push_back(static_cast<char>(b));  // invalid byte: passed through
      ++i;
      continue;
    }
    char32_t up = c;
    if (c < 0x80) {
      if (c >= 'a' && c <= 'z') up = c - 32;
    } else if (utf8 != static_cast<locale_t>(nullptr)) {
      up = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8));
    }
    put(up);
    i += len;
  }
  return out;
}

}  // namespace ov_app::theme

// Title overlays. FreeType parses the font, gives advances, kerning and outlines, and turns an
// outline into per-pixel coverage; layout, colours, the band and the blending are ours.
#include "ov/engine/titles.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_ADVANCES_H

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "ov/core/text.hpp"
#include "ov/fonts/letters.hpp"

namespace ov_engine::titles {
namespace {

namespace fs = std::filesystem;

// Matched at the very start of the text, before trimming and with case, so a leading space makes
// it an ordinary title.
constexpr std::string_view kLowerThirdPrefix = "lower:";

constexpr Rgb8 kFirstLineColour{244, 244, 242};
constexpr Rgb8 kFurtherLineColour{205, 210, 218};
constexpr Rgb8 kShadowColour{0, 0, 0};
constexpr float kShadowAlpha = 0.65f;
// In frame pixels, downwards, and the same for every frame height.
constexpr float kShadowDrop = 2.5f;
constexpr float kBandTop = 0.72f;
constexpr float kBandDarkening = -0.58f;

// The Unicode scalar values of UTF-8 text; each byte of an ill-formed sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    const auto d = ov_core::text::decode_utf8(s);
    out.push_back(d.code_point);
    // Only one byte is skipped after an ill-formed start, so a good character right behind it is
    // still found.
    s.remove_prefix(d.valid ? d.length : 1);
  }
  return out;
}

// std::clamp would pass NaN through; here it becomes 0, which the overlay functions treat as
// nothing to draw.
float clamp01(float x) { return std::isnan(x) ? 0.0f : std::clamp(x, 0.0f, 1.0f); }

// A float pixel position as a whole-number cell (the fraction dropped towards minus infinity).
long floor_to_long(float x) {
  const double f = std::floor(static_cast<double>(x));
  constexpr double kLimit = 1e15;
  // Converting a double beyond the range of long is undefined, hence the limit. It also leaves
  // room in a 64-bit long for the column and row sums made later.
  return static_cast<long>(std::clamp(f, -kLimit, kLimit));
}

// Darkens rows from the band's top to the bottom, more towards the bottom.
void darken_band(std::span<std::uint8_t> frame, std::uint32_t width, std::uint32_t height, float opacity) {
  const std::uint32_t y0 = lower_band_top(height);
  // Leaving here for an empty band also keeps span above zero for the division below.
  if (y0 >= height || width == 0) return;
  const float span = static_cast<float>(height - y0);
  for (std::uint32_t r = y0; r < height; ++r) {
    // At height 1080 the band starts at row 777 and span is 303. Row 777 keeps its brightness, and
    // row 1079 at full opacity gets 1 - 302 / 303 x 0.58, about 0.42.
    const float factor = 1.0f + opacity * (static_cast<float>(r - y0) / span) * kBandDarkening;
    const std::size_t row = static_cast<std::size_t>(r) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t i = row + static_cast<std::size_t>(x) * 4;
      // Indices only grow from here, so the first one past a short buffer ends the work.
      if (i + 3 >= frame.size()) return;
      for (std::size_t c = 0; c < 3; ++c) {
        const float v = std::trunc(static_cast<float>(frame[i + c]) * factor);
        frame[i + c] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
      }
    }
  }
}

// What the rasteriser's span callback blends into.
struct BlendTarget {
  std::span<std::uint8_t> frame;
  std::uint32_t width;
  std::uint32_t height;
  long origin_x;  // frame column of the glyph's pixel origin
  long origin_y;  // frame row just below the glyph's baseline cell
  // Scales the glyph's coverage, so it acts as the opacity of the whole line.
  float alpha;
  Rgb8 colour;
};

// FreeType calls this with runs of equal coverage on row y. With origin_y = 100, y = 0 is frame
// row 99 and y = -1, below the baseline, is row 100.
void blend_spans(int y, int count, const FT_Span* spans, void* user) {
  auto& t = *static_cast<BlendTarget*>(user);
  // The outline's rows count upwards from the baseline.
  const long row = t.origin_y - 1 - y;
  if (row < 0 || row >= static_cast<long>(t.height)) return;
  for (int s = 0; s < count; ++s) {
    const float a = std::clamp(static_cast<float>(spans[s].coverage) / 255.0f * t.alpha, 0.0f, 1.0f);
    // The limit is about one step in 255, below which a pixel would hardly change. Written as a
    // negation, it also skips a NaN alpha.
    if (!(a > 0.004f)) continue;
    for (int k = 0; k < spans[s].len; ++k) {
      const long col = t.origin_x + spans[s].x + k;
      if (col < 0 || col >= static_cast<long>(t.width)) continue;
      const std::size_t i = (static_cast<std::size_t>(row) * t.width + static_cast<std::size_t>(col)) * 4;
      if (i + 3 >= t.frame.size()) continue;
      for (std::size_t c = 0; c < 3; ++c) {
        // Mixes by a and drops the fraction: half-covered 255 over 100 gives 177.5, stored as 177.
        const float v = std::trunc((1.0f - a) * static_cast<float>(t.frame[i + c]) + a * static_cast<float>(t.colour[c]));
        t.frame[i + c] = static_cast<std::uint8_t>(std::min(v, 255.0f));
      }
      // A touched pixel becomes opaque, even where the frame was transparent.
      t.frame[i + 3] = 255;
    }
  }
}

// A scalable face's ascent minus descent in font units (the em when those are missing); 0 when
// neither is known.
float face_units_height(FT_Face face) {
  // The descender is normally negative, so subtracting it adds the depth below the baseline: 800
  // and -200 give 1000.
  float height = static_cast<float>(face->ascender) - static_cast<float>(face->descender);
  if (!(height > 0.0f)) height = static_cast<float>(face->units_per_EM);
  return height > 0.0f ? height : 0.0f;
}

}  // namespace

// FreeType's objects are not safe for concurrent use; one lock serialises the glyph work.
struct Font::State {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  fs::path file;
  float units_height = 1.0f;  // ascent minus descent, in font units
  // Names the font for a letter the face lacks (none: the face's own missing-glyph box).
  ov_fonts::LetterFonts* letters = nullptr;
  // The other fonts opened so far, each once (null: it could not be used).
  struct Other {
    FT_Face face = nullptr;
    float units_height = 1.0f;
  };
  // References into a std::map stay valid when entries are added, which other_face relies on for
  // what it returns.
  std::map<ov_fonts::Face, Other> others;
  // The methods of State don't take this lock themselves. Callers hold it around glyph_for, which
  // may add to others, and around the drawing that follows.
  std::mutex mutex;

  // Faces belong to the library and must be released before it. The null checks let a State be
  // dropped at whatever point load gave up.
  ~State() {
    for (auto& [key, other] : others) {
      if (other.face) FT_Done_Face(other.face);
    }
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }

  // A glyph of one of the faces, with that face's scale for a size.
  struct Glyph {
    FT_Face face = nullptr;
    FT_UInt index = 0;
    float units_height = 1.0f;
    // Gives pixels per font unit. The size stands for ascent minus descent, not the em: size 50
    // with a units_height of 2000 gives 0.025.
    float scale_for(float size) const { return size / units_height; }
  };

  // Opens a font on first use and remembers the outcome, failures included, so an unusable file
  // isn't tried again for every letter.
  const Other& other_face(const ov_fonts::Face& key) {
    auto it = others.find(key);
    if (it != others.end()) return it->second;
    Other other;
    if (FT_New_Face(library, key.file.c_str(), key.index, &other.face) == 0) {
      other.units_height = face_units_height(other.face);
      // A face without outlines can't be drawn here, and a height of 0 would make scale_for divide
      // by zero.
      if (!FT_IS_SCALABLE(other.face) || !(other.units_height > 0.0f)) {
        FT_Done_Face(other.face);
        other.face = nullptr;
      }
    } else {
      other.face = nullptr;
    }
    // Copies only the handle. Other has no destructor, so the map entry becomes the one that
    // ~State releases.
    return others.emplace(key, other).first->second;
  }

  // Tries the font's own face, then the one letters names for the character. If neither has it,
  // the result is the own face with index 0, its missing-glyph box. The caller must hold the
  // mutex.
  Glyph glyph_for(char32_t c) {
    const FT_UInt own = FT_Get_Char_Index(face, static_cast<FT_ULong>(c));
    if (own != 0 || letters == nullptr) return Glyph{face, own, units_height};
    if (const auto key = letters->face_for(c)) {
      const Other& other = other_face(*key);
      if (other.face != nullptr) {
        if (const FT_UInt index = FT_Get_Char_Index(other.face, static_cast<FT_ULong>(c)); index != 0)
          return Glyph{other.face, index, other.units_height};
      }
    }
    return Glyph{face, own, units_height};
  }

  static float advance_units(const Glyph& g) {
    FT_Fixed advance = 0;
    // With NO_SCALE the advance comes in font units, so no size has to be set on the face. A
    // failure counts as width 0.
    if (FT_Get_Advance(g.face, g.index, FT_LOAD_NO_SCALE, &advance) != 0) return 0.0f;
    return static_cast<float>(advance);
  }

  // Kerning in pixels at `size`; glyphs of different faces don't kern.
  static float kerning(const Glyph& left, const Glyph& right, float size) {
    if (left.face != right.face || !FT_HAS_KERNING(left.face)) return 0.0f;
    FT_Vector k{};
    // Unscaled kerning is in font units too, and needs the same scale as the advances it is added
    // to.
    if (FT_Get_Kerning(left.face, left.index, right.index, FT_KERNING_UNSCALED, &k) != 0) return 0.0f;
    return static_cast<float>(k.x) * left.scale_for(size);
  }

  // Rasterises one glyph with its origin at (x, y) in frame pixels and blends it.
  void draw_glyph(const Glyph& g, float scale, float x, float y, BlendTarget target) {
    if (FT_Load_Glyph(g.face, g.index, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return;
    FT_GlyphSlot slot = g.face->glyph;
    // A space has no outline points; the caller still moves on by its advance.
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_points == 0) return;
    FT_Outline& outline = slot->outline;

    // Font units to 26.6 pixels, then the sub-pixel part of the origin.
    const double fixed_scale = static_cast<double>(scale) * 64.0 * 65536.0;
    // The matrix holds 16.16 numbers and the result is in 1/64 pixels. Scale 0.025 gives 104,858,
    // which turns 1000 units into 1600, or 25 pixels. The upper bound keeps the entry below 2^31.
    if (!(fixed_scale > 0.0) || fixed_scale > 2e9) return;
    FT_Matrix m{static_cast<FT_Fixed>(std::lround(fixed_scale)), 0, 0, static_cast<FT_Fixed>(std::lround(fixed_scale))};
    FT_Outline_Transform(&outline, &m);
    // The origin is split: whole pixels go to the target, and the rest shifts the outline so that
    // letters aren't forced onto whole pixels. For x = 10.25 that is column 10 and 16/64. The y
    // shift is negated because outlines count upwards.
    target.origin_x = floor_to_long(x);
    target.origin_y = floor_to_long(y);
    const double fx = static_cast<double>(x) - std::floor(static_cast<double>(x));
    const double fy = static_cast<double>(y) - std::floor(static_cast<double>(y));
    FT_Outline_Translate(&outline, static_cast<FT_Pos>(std::lround(fx * 64.0)),
                         static_cast<FT_Pos>(-std::lround(fy * 64.0)));

    // The frame in the outline's pixel cells (x right, y up from the baseline cell).
    FT_BBox clip{-target.origin_x, target.origin_y - static_cast<long>(target.height),
                 static_cast<long>(target.width) - target.origin_x, target.origin_y};
    FT_BBox box{};
    FT_Outline_Get_CBox(&outline, &box);
    // Box values are in 1/64 pixels. The extra pixel on each side makes up for the division
    // rounding towards zero, so a glyph touching the edge isn't dropped.
    if (box.xMax / 64 + 1 < clip.xMin || box.xMin / 64 - 1 > clip.xMax || box.yMax / 64 + 1 < clip.yMin ||
        box.yMin / 64 - 1 > clip.yMax) {
      return;  // wholly outside the frame
    }

    FT_Raster_Params params{};
    params.source = &outline;
    // DIRECT sends spans to blend_spans in place of filling a bitmap, and CLIP keeps them inside
    // clip_box.
    params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
    params.gray_spans = blend_spans;
    // The callback gets the address of the local target, which is enough because rendering ends
    // before this method returns.
    params.user = &target;
    params.clip_box = clip;
    FT_Outline_Render(library, &outline, &params);
  }
};

Font::Font(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because destroying the unique_ptr needs the full definition of State.
Font::~Font() = default;


// Returns null if a step fails; the part-built State then cleans up after itself. From a file with
// several faces the first is taken.
std::shared_ptr<const Font> Font::load(const fs::path& file, ov_fonts::LetterFonts* letters) {
  auto state = std::make_unique<State>();
  if (FT_Init_FreeType(&state->library) != 0) return nullptr;
  if (FT_New_Face(state->library, file.c_str(), 0, &state->face) != 0) return nullptr;
  if (!FT_IS_SCALABLE(state->face)) return nullptr;
  state->units_height = face_units_height(state->face);
  if (!(state->units_height > 0.0f)) return nullptr;
  // Held but not owned: ~State doesn't free it, so it must outlive the font.
  state->letters = letters;
  state->file = file;
  return std::shared_ptr<const Font>(new Font(std::move(state)));
}

// Stops at the first file that loads and returns null if none does or the list is empty.
std::shared_ptr<const Font> Font::load_first(std::span<const fs::path> files, ov_fonts::LetterFonts* letters) {
  for (const fs::path& file : files) {
    if (auto font = load(file, letters)) return font;
  }
  return nullptr;
}

bool Font::has_fallback() const { return state_->letters != nullptr; }

const fs::path& Font::file() const { return state_->file; }

// Gives nothing when the font's own face is used, including for a letter found nowhere, which gets
// the missing-glyph box.
std::optional<ov_fonts::Face> Font::other_face_for(char32_t c) const {
  std::lock_guard lock(state_->mutex);
  const State::Glyph glyph = state_->glyph_for(c);
  if (glyph.face == state_->face) return std::nullopt;
  // The glyph carries only a face handle, so its key is found by comparing handles among the
  // opened fonts.
  for (const auto& [key, other] : state_->others)
    if (other.face == glyph.face) return key;
  return std::nullopt;
}

// Collects the letters that need another font, each with the face that draws it. Letters the font
// handles itself are left out.
TitleFaces title_faces(const Font& font, std::span<const std::string> texts) {
  TitleFaces out{font.file(), {}};
  for (const std::string& text : texts) {
    for (const char32_t c : decode_utf8(text)) {
      if (out.others.contains(c)) continue;
      if (auto face = font.other_face_for(c)) out.others.emplace(c, std::move(*face));
    }
  }
  return out;
}

// Adds up advances, kerning and the spacing between letters, with none after the last: three
// letters get two spacings. draw_centered_line must step in the same way, or its lines would sit
// off centre.
float Font::measure_line(std::string_view line, float size, float letter_spacing) const {
  const std::u32string chars = decode_utf8(line);
  std::lock_guard lock(state_->mutex);
  float width = 0.0f;
  State::Glyph previous;
  for (std::size_t k = 0; k < chars.size(); ++k) {
    const State::Glyph glyph = state_->glyph_for(chars[k]);
    if (k > 0) width += State::kerning(previous, glyph, size) + letter_spacing;
    width += State::advance_units(glyph) * glyph.scale_for(size);
    previous = glyph;
  }
  return width;
}

std::span<const fs::path> system_font_files() {
  // DejaVu Sans where Debian and other distributions install it.
  static const std::array<fs::path, 4> kFiles{
      fs::path("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"),
      fs::path("/usr/share/fonts/dejavu/DejaVuSans.ttf"),
      fs::path("/usr/share/fonts/TTF/DejaVuSans.ttf"),
      fs::path("/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf"),
  };
  return kFiles;
}

// Loaded on the first call and kept in a static, which C++ initialises once even with several
// threads. A failed search is kept as well, so later calls return null without looking again. The
// caller must not delete the result.
const Font* system_font() {
  static const std::shared_ptr<const Font> font =
      Font::load_first(system_font_files(), &ov_fonts::system_letters());
  return font.get();
}

std::uint32_t lower_band_top(std::uint32_t height) {
  return static_cast<std::uint32_t>(std::trunc(kBandTop * static_cast<float>(height)));
}

// Splits the text into lines and gives each a size, spacing, baseline and colour. Returns nothing
// if no line has visible text.
std::optional<TitleLayout> layout_title(std::string_view text, std::uint32_t height) {
  TitleLayout layout;
  std::string_view body;
  if (text.size() >= kLowerThirdPrefix.size() && text.starts_with(kLowerThirdPrefix)) {
    layout.lower_third = true;
    body = ov_core::text::trim(text.substr(kLowerThirdPrefix.size()));
  } else {
    body = ov_core::text::trim(text);
  }

  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t lf = body.find('\n');
    std::string_view piece = body.substr(0, lf);
    // A line ending in CR LF leaves the CR here.
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    piece = ov_core::text::trim(piece);
    // Blank lines are dropped before positions are assigned, so they leave no gap.
    if (!piece.empty()) lines.push_back(piece);
    if (lf == std::string_view::npos) break;
    body.remove_prefix(lf + 1);
  }
  if (lines.empty()) return std::nullopt;

  const float h = static_cast<float>(height);
  const float first_size = (layout.lower_third ? 0.052f : 0.088f) * h;
  const float further_size = (layout.lower_third ? 0.028f : 0.036f) * h;
  // Several lines start higher than a single one. At height 1080 an ordinary two-line title has a
  // first size of 95.04 and baselines at 507.6 and, 0.78 x 95.04 further down, about 581.7.
  const float first_baseline = layout.lower_third ? 0.83f * h : (lines.size() == 1 ? 0.52f : 0.47f) * h;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const bool first = k == 0;
    const float size = first ? first_size : further_size;
    layout.lines.push_back(TitleLine{std::string(lines[k]), size, (first ? 0.14f : 0.18f) * size,
                                     first_baseline + 0.78f * first_size * static_cast<float>(k),
                                     first ? kFirstLineColour : kFurtherLineColour});
  }
  return layout;
}

void draw_centered_line(std::span<std::uint8_t> frame, std::uint32_t width, std::uint32_t height, const Font& font,
                        std::string_view line, float size, float letter_spacing, float baseline_y, float alpha,
                        Rgb8 colour) {
  const std::u32string chars = decode_utf8(line);
  if (chars.empty()) return;
  // Must run before the lock below: measure_line takes the same mutex, which can't be locked twice
  // by one thread.
  const float measured = font.measure_line(line, size, letter_spacing);

  Font::State& st = *font.state_;
  std::lock_guard lock(st.mutex);
  const BlendTarget target{frame, width, height, 0, 0, alpha, colour};
  // Negative when the line is wider than the frame, which then cuts it at both ends.
  float x = (static_cast<float>(width) - measured) * 0.5f;
  Font::State::Glyph previous;
  for (std::size_t k = 0; k < chars.size(); ++k) {
    const Font::State::Glyph glyph = st.glyph_for(chars[k]);
    if (k > 0) x += Font::State::kerning(previous, glyph, size);
    const float scale = glyph.scale_for(size);
    st.draw_glyph(glyph, scale, x, baseline_y, target);
    x += Font::State::advance_units(glyph) * scale;
    if (k + 1 < chars.size()) x += letter_spacing;
    previous = glyph;
  }
}

// Draws back to front: the darkened band, then for each line its shadow and the text over it.
// Nothing is drawn without a font, without visible text or at an opacity of 0.005 or less.
void draw_title_overlay_with(const Font* font, std::span<std::uint8_t> frame, std::uint32_t width,
                             std::uint32_t height, std::string_view text, float opacity) {
  opacity = clamp01(opacity);
  if (opacity <= 0.005f) return;
  if (ov_core::text::trim(text).empty()) return;
  if (font == nullptr) return;
  auto layout = layout_title(text, height);
  if (!layout) return;
  if (layout->lower_third) darken_band(frame, width, height, opacity);
  for (const TitleLine& line : layout->lines) {
    draw_centered_line(frame, width, height, *font, line.text, line.size, line.letter_spacing,
                       line.baseline_y + kShadowDrop, kShadowAlpha * opacity, kShadowColour);
    draw_centered_line(frame, width, height, *font, line.text, line.size, line.letter_spacing, line.baseline_y,
                       opacity, line.colour);
  }
}

void draw_title_overlay(std::span<std::uint8_t> frame, std::uint32_t width, std::uint32_t height,
                        std::string_view text, float opacity) {
  // The font is only looked for once a title would actually be drawn.
  opacity = clamp01(opacity);
  if (opacity <= 0.005f || ov_core::text::trim(text).empty()) return;
  // If no system font was found this passes null, and the frame stays as it is.
  draw_title_overlay_with(system_font(), frame, width, height, text, opacity);
}

}  // namespace ov_engine::titles

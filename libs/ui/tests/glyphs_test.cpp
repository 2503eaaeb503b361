// Letters beyond the fonts' fixed ranges: noted from texts as they turn up, merged into the atlas
// from the installed fonts that hold them when it is built anew, and a box for what no font
// holds.
#include <cfloat>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>

#include "ov/fonts/letters.hpp"
#include "ov/testing/font_config.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/ui/glyphs.hpp"
#include "ov/ui/outside_text.hpp"
#include "ov/ui/test_driver.hpp"
#include "ov/ui/theme.hpp"

namespace theme = ov_app::theme;
namespace ui = ov_app::ui;

namespace {

constexpr ImWchar kEast = 0x6771;     // 東
constexpr ImWchar kCapital = 0x4EAC;  // 京
constexpr ImWchar kBox = 0x25A1;
constexpr ImWchar kSeo = 0xC11C;  // 서
constexpr ImWchar kUl = 0xC6B8;   // 울

float width_of(const ImFont* f, const std::string& text) {
  return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
}

bool fallback_installed() { return ov_fonts::system_letters().face_for(kEast).has_value(); }

}  // namespace

TEST(GlyphSet, NotesOnlyWhatTheFixedRangesLack) {
  struct Case {
    const char* text;
    std::size_t added;
  } cases[] = {
      {"Night Drive", 0},
      {"\xC5\x81\xC3\xB3" "d\xC5\xBA Noir \xE2\x80\x94 \xD0\xA4\xD0\xB8\xD0\xBB\xD1\x8C\xD0\xBC \xE2\x80\x94 "
       "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1", 0},                    // Łódź Noir — Фильм — Ελλάδα
      {"\xE6\x9D\xB1\xE4\xBA\xAC", 2},                                            // 東京
      {"\xE6\x9D\xB1\xE6\x9D\xB1\xE6\x9D\xB1", 1},                                // 東東東
      {"\xEC\x84\x9C\xEC\x9A\xB8 \xE3\x82\xAB\xE3\x83\xA1\xE3\x83\xA9", 5},        // 서울 カメラ
      {"\xF0\x9F\x8E\xAC \xEF\xBF\xBD \xFF\xFE \xC2\x85", 0},  // beyond U+FFFF, U+FFFD, bad bytes, a control
  };
  for (const auto& c : cases) {
    ui::GlyphSet set;
    EXPECT_EQ(set.note(c.text), c.added > 0) << c.text;
    EXPECT_EQ(set.size(), c.added) << c.text;
    EXPECT_EQ(set.generation(), c.added > 0 ? 1u : 0u) << c.text;
  }
}

TEST(GlyphSet, AddsEachCharacterOnceAndListsRanges) {
  ui::GlyphSet set;
  EXPECT_TRUE(set.note("\xE4\xBA\xAC\xE6\x9D\xB1"));  // 京東
  EXPECT_FALSE(set.note("\xE6\x9D\xB1 \xE4\xBA\xAC again"));
  EXPECT_EQ(set.generation(), 1u);
  EXPECT_TRUE(set.note("\xE4\xBA\xAD"));  // 亭, U+4EAD next to 京
  EXPECT_EQ(set.generation(), 2u);
  EXPECT_TRUE(set.contains(kEast));
  EXPECT_FALSE(set.contains(U'A'));
  const std::vector<ImWchar> expected{kCapital, 0x4EAD, kEast, kEast, 0};
  EXPECT_EQ(set.ranges(), expected);
  EXPECT_EQ(ui::GlyphSet{}.ranges(), std::vector<ImWchar>{0});
}

TEST(FontAtlas, NotedCharactersComeFromTheFallbackFont) {
  ASSERT_TRUE(fallback_installed()) << "no font holding ideographs installed (fonts-droid-fallback)";
  ui::GlyphSet set;
  set.note("\xE6\x9D\xB1\xE4\xBA\xAC");
  ImFontAtlas atlas;
  ASSERT_TRUE(ui::build_fonts_with(atlas, {}, &set));
  for (ImFont* f : atlas.Fonts) {
    ASSERT_NE(f->FindGlyphNoFallback(kEast), nullptr) << f->FontSize;
    EXPECT_NE(f->FindGlyphNoFallback(kCapital), nullptr) << f->FontSize;
    // A full-width ideograph, not a narrow box.
    EXPECT_GT(f->FindGlyphNoFallback(kEast)->AdvanceX, 0.7f * f->FontSize);
  }
  // Without them, the atlas holds none.
  ImFontAtlas plain;
  ASSERT_TRUE(theme::build_fonts(plain));
  EXPECT_EQ(plain.Fonts[0]->FindGlyphNoFallback(kEast), nullptr);
  ui::forget_fonts(atlas);
  ui::forget_fonts(plain);
}

// Korean letters come from whichever installed font holds them (Nanum here), though no path the
// program knows names it.
TEST(FontAtlas, HangulComesFromTheInstalledFontThatHoldsIt) {
  ASSERT_TRUE(std::filesystem::exists(ov_testing::kHangulFont)) << "fonts-nanum is not installed";
  ui::GlyphSet set;
  set.note("\xEC\x84\x9C\xEC\x9A\xB8");  // 서울
  ImFontAtlas atlas;
  ASSERT_TRUE(ui::build_fonts_with(atlas, {}, &set));
  for (ImFont* f : atlas.Fonts) {
    for (ImWchar c : {kSeo, kUl}) {
      const ImFontGlyph* g = f->FindGlyphNoFallback(c);
      ASSERT_NE(g, nullptr) << f->FontSize << " " << std::hex << c;
      EXPECT_GT(g->AdvanceX, 0.7f * f->FontSize);  // a full-width syllable, not a narrow box
    }
    EXPECT_NE(f->FindGlyphNoFallback(kSeo)->U0, f->FindGlyphNoFallback(kUl)->U0);
  }
  ui::forget_fonts(atlas);
}

// A configuration of the test's own, whose one font no path the program knows names: the atlas
// takes the letters DejaVu lacks from it, asks about each such letter once however often it is
// built again, never asks about DejaVu's own letters, and shows a letter no font holds as a box.
TEST(FontAtlas, LettersComeFromTheFontTheConfigurationNamesAndAreAskedAboutOnce) {
  ASSERT_TRUE(std::filesystem::exists(ov_testing::kHangulFont)) << "fonts-nanum is not installed";
  ov_testing::TempDir dir;
  const std::pair<std::filesystem::path, std::string> fonts[] = {{ov_testing::kHangulFont, "private-k.ttf"}};
  struct Counting final : ov_fonts::Finder {
    std::unique_ptr<ov_fonts::Finder> inner;
    std::vector<char32_t> asked;
    std::optional<ov_fonts::Face> find(char32_t c) override {
      asked.push_back(c);
      return inner->find(c);
    }
    bool holds(const ov_fonts::Face& face, char32_t c) override { return inner->holds(face, c); }
  };
  auto counting = std::make_unique<Counting>();
  counting->inner = ov_fonts::fontconfig_finder(ov_testing::write_font_config(dir.path(), fonts));
  const Counting& seen = *counting;
  ov_fonts::LetterFonts letters(std::move(counting));

  ui::GlyphSet set;
  ImFontAtlas atlas;
  ui::build_fonts_with(atlas, {}, &set, &letters);
  set.note("\xEC\x84\x9C \xD4\xB1");  // 서, and Armenian Ա, which every DejaVu role holds
  ASSERT_TRUE(ui::refresh_fonts(atlas));
  set.note("\xEC\x84\x9C\xEC\x9A\xB8 \xEE\x80\x80");  // 서울 and a private-use letter
  ASSERT_TRUE(ui::refresh_fonts(atlas));
  set.note("\xE1\x83\x90");  // Georgian ა, DejaVu's too
  ASSERT_TRUE(ui::refresh_fonts(atlas));
  EXPECT_EQ(seen.asked, (std::vector<char32_t>{kSeo, kUl, 0xE000}));

  const std::filesystem::path dejavu = theme::FontSources{}.proportional;
  for (ImFont* f : atlas.Fonts) {
    const ImFontGlyph* box = f->FindGlyphNoFallback(kBox);
    ASSERT_NE(box, nullptr);
    for (ImWchar c : {kSeo, kUl, ImWchar(0x0531), ImWchar(0x10D0)}) {
      const ImFontGlyph* g = f->FindGlyphNoFallback(c);
      ASSERT_NE(g, nullptr) << f->FontSize << " " << std::hex << c;
      EXPECT_NE(g->Codepoint, kBox);
    }
    EXPECT_GT(f->FindGlyphNoFallback(kSeo)->AdvanceX, 0.7f * f->FontSize);
    EXPECT_EQ(f->FindGlyphNoFallback(0xE000), nullptr);
    EXPECT_EQ(f->FindGlyph(0xE000), box);
  }
  ui::forget_fonts(atlas);
}

TEST(FontAtlas, RefreshBuildsAnewOnlyForNewCharacters) {
  ASSERT_TRUE(fallback_installed()) << "no font holding ideographs installed (fonts-droid-fallback)";
  ui::GlyphSet set;
  ImFontAtlas atlas;
  ui::build_fonts_with(atlas, {}, &set);
  EXPECT_FALSE(ui::refresh_fonts(atlas));
  set.note("Still Latin \xC5\x81\xC3\xB3" "d\xC5\xBA");
  EXPECT_FALSE(ui::refresh_fonts(atlas));

  set.note("\xE6\x9D\xB1");
  EXPECT_EQ(atlas.Fonts[0]->FindGlyphNoFallback(kEast), nullptr);
  EXPECT_TRUE(ui::refresh_fonts(atlas));
  EXPECT_FALSE(ui::refresh_fonts(atlas));  // once per new character
  EXPECT_TRUE(atlas.IsBuilt());
  ASSERT_EQ(atlas.Fonts.Size, theme::kFontRoleCount);
  EXPECT_NE(atlas.Fonts[0]->FindGlyphNoFallback(kEast), nullptr);
  EXPECT_NE(atlas.Fonts[0]->FindGlyphNoFallback(0x0141), nullptr);  // Ł, still there

  set.note("\xE6\x9D\xB1 \xE6\x9D\xB1");
  EXPECT_FALSE(ui::refresh_fonts(atlas));
  set.note("\xE4\xBA\xAC");
  EXPECT_TRUE(ui::refresh_fonts(atlas));
  EXPECT_NE(atlas.Fonts[0]->FindGlyphNoFallback(kEast), nullptr);
  EXPECT_NE(atlas.Fonts[0]->FindGlyphNoFallback(kCapital), nullptr);

  // An atlas the theme didn't build is never touched.
  ImFontAtlas other;
  other.AddFontDefault();
  other.Build();
  EXPECT_FALSE(ui::refresh_fonts(other));
  ui::forget_fonts(atlas);
}

TEST(FontAtlas, ACharacterNoFontHoldsIsABoxNeverAQuestionMark) {
  const theme::FontSources no_files{"/nonexistent/a.ttf", "/nonexistent/b.ttf", "/nonexistent/c.ttf"};
  for (const auto& sources : {theme::FontSources{}, no_files}) {
    ImFontAtlas atlas;
    ui::GlyphSet set;
    set.note("\xE6\x9D\xB1");  // noted, but no lookup to find a font for it
    ui::build_fonts_with(atlas, sources, &set, nullptr);
    for (ImFont* f : atlas.Fonts) {
      const ImFontGlyph* box = f->FindGlyphNoFallback(kBox);
      ASSERT_NE(box, nullptr);
      for (ImWchar unknown : {kEast, ImWchar(0xE000), ImWchar(0xFFFD), ImWchar(0x0700)}) {
        const ImFontGlyph* g = f->FindGlyph(unknown);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->Codepoint, kBox) << std::hex << unknown;
      }
      EXPECT_TRUE(box->Visible);
      EXPECT_GT(box->AdvanceX, 0.3f * f->FontSize);
      // Measured as boxes too, whatever the character: one in the atlas's table, one past it,
      // one beyond U+FFFF.
      for (const char* text : {"\xE6\x9D\xB1", "\xEF\xBF\xBF", "\xF0\x9F\x8E\xAC"})
        EXPECT_FLOAT_EQ(width_of(f, text), box->AdvanceX) << text;
      EXPECT_NE(width_of(f, "\xE6\x9D\xB1"), width_of(f, "?"));
    }
    ui::forget_fonts(atlas);
  }
}

// Widgets that show text from outside note its letters, so the next frame's atlas has them.
TEST(FontAtlas, OutsideTextWidgetsNoteTheirLetters) {
  ov_app::ui_test::Driver d;
  EXPECT_FALSE(ui::noted_glyphs().contains(0x5927));
  EXPECT_FALSE(ui::noted_glyphs().contains(0xD55C));
  EXPECT_FALSE(ui::noted_glyphs().contains(0x30AB));
  EXPECT_FALSE(ui::noted_glyphs().contains(0x0E01));
  d.frame([] {
    ui::selectable_text("\xE5\xA4\xA7");  // 大
    ui::button_text("\xED\x95\x9C");      // 한
    if (ui::begin_combo_text("##pick", "\xE3\x82\xAB")) ImGui::EndCombo();  // カ
    theme::label("\xE0\xB8\x81");  // ก
  });
  EXPECT_TRUE(ui::noted_glyphs().contains(0x5927));
  EXPECT_TRUE(ui::noted_glyphs().contains(0xD55C));
  EXPECT_TRUE(ui::noted_glyphs().contains(0x30AB));
  EXPECT_TRUE(ui::noted_glyphs().contains(0x0E01));
}

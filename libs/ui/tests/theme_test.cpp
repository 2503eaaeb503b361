/*
 * Checks the theme's slider arithmetic, its upper-casing of headings, four palette constants and
 * the fonts it builds. The slider, heading and palette tests compare results for fixed inputs,
 * with the edge cases beside the ordinary ones. The font tests each fill an atlas of their own, so
 * no state passes between tests and they can run in any order.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ov/ui/theme.hpp"

namespace theme = ov_app::theme;

// The sign comes from the value before rounding, so -0.004 gives "-0.00". As a float, 12.345 lies
// slightly above that decimal, hence "+12.35".
TEST(SliderMaths, ValueFormatKeepsSignAndTwoDecimals) {
  struct Case {
    float v;
    const char* text;
  } cases[] = {{0.5f, "+0.50"}, {-1.25f, "-1.25"}, {0.0f, "+0.00"}, {-0.004f, "-0.00"}, {12.345f, "+12.35"}, {1.0f, "+1.00"}};
  for (const auto& c : cases) EXPECT_EQ(theme::format_slider_value(c.v), c.text) << c.v;
}

TEST(SliderMaths, PointerMapsOntoRangeAndClamps) {
  // strip from x=100, 200 wide, range -1..1
  EXPECT_FLOAT_EQ(theme::slider_value_at(100.0f, 100.0f, 200.0f, -1.0f, 1.0f), -1.0f);
  EXPECT_FLOAT_EQ(theme::slider_value_at(300.0f, 100.0f, 200.0f, -1.0f, 1.0f), 1.0f);
  // Halfway along the strip: (200 - 100) / 200 = 0.5, and -1 + 0.5 * 2 = 0.
  EXPECT_FLOAT_EQ(theme::slider_value_at(200.0f, 100.0f, 200.0f, -1.0f, 1.0f), 0.0f);
  // A pointer past either end, as in a drag that leaves the strip, holds the nearest limit.
  EXPECT_FLOAT_EQ(theme::slider_value_at(50.0f, 100.0f, 200.0f, -1.0f, 1.0f), -1.0f);
  EXPECT_FLOAT_EQ(theme::slider_value_at(900.0f, 100.0f, 200.0f, -1.0f, 1.0f), 1.0f);
  // a zero-width strip divides by 1, never by zero
  EXPECT_FLOAT_EQ(theme::slider_value_at(100.5f, 100.0f, 0.0f, 0.0f, 2.0f), 1.0f);
  // min == max: always min
  EXPECT_FLOAT_EQ(theme::slider_value_at(150.0f, 100.0f, 200.0f, 3.0f, 3.0f), 3.0f);
}

TEST(SliderMaths, FillFractionClampsAndNeverDividesByZero) {
  EXPECT_FLOAT_EQ(theme::slider_fill_fraction(0.5f, 0.0f, 1.0f), 0.5f);
  EXPECT_FLOAT_EQ(theme::slider_fill_fraction(-3.0f, 0.0f, 1.0f), 0.0f);  // below: empty
  EXPECT_FLOAT_EQ(theme::slider_fill_fraction(7.0f, 0.0f, 1.0f), 1.0f);   // above: full
  EXPECT_FLOAT_EQ(theme::slider_fill_fraction(2.0f, 2.0f, 2.0f), 0.0f);   // min == max at the value: empty
  EXPECT_FLOAT_EQ(theme::slider_fill_fraction(2.1f, 2.0f, 2.0f), 1.0f);   // and full above it
  // Comparisons with NaN are false, so std::clamp alone would hand it back; the bar must come out
  // empty instead.
  EXPECT_FLOAT_EQ(theme::slider_fill_fraction(std::numeric_limits<float>::quiet_NaN(), 0.0f, 1.0f), 0.0f);
}

// The cases fit one rule: 0 when the range reaches below zero, else 1 clamped into the range, so
// 2..5 gives 2 and 0..0.5 gives 0.5.
TEST(SliderMaths, DoubleClickResetValue) {
  EXPECT_FLOAT_EQ(theme::slider_reset_value(-1.0f, 1.0f), 0.0f);
  EXPECT_FLOAT_EQ(theme::slider_reset_value(0.0f, 4.0f), 1.0f);
  EXPECT_FLOAT_EQ(theme::slider_reset_value(2.0f, 5.0f), 2.0f);
  EXPECT_FLOAT_EQ(theme::slider_reset_value(0.0f, 0.5f), 0.5f);
  EXPECT_FLOAT_EQ(theme::slider_reset_value(3.0f, 3.0f), 3.0f);
}

TEST(Headings, UpperCaseUnderstandsUtf8) {
  EXPECT_EQ(theme::to_upper_utf8("Grade & Looks"), "GRADE & LOOKS");
  EXPECT_EQ(theme::to_upper_utf8("caméra · rétro"), "CAMÉRA · RÉTRO");
  EXPECT_EQ(theme::to_upper_utf8("ñandú"), "ÑANDÚ");
  EXPECT_EQ(theme::to_upper_utf8("плёнка"), "ПЛЁНКА");
  // The arrow has no upper case and must keep its three bytes.
  EXPECT_EQ(theme::to_upper_utf8("→ next"), "→ NEXT");
  // invalid bytes pass through untouched
  EXPECT_EQ(theme::to_upper_utf8(std::string("a\xff" "b")), std::string("A\xff" "B"));
  // A lead byte with nothing after it: the decoder must not read past the end.
  EXPECT_EQ(theme::to_upper_utf8(std::string("\xc3")), std::string("\xc3"));
}

TEST(Palette, ConstantsAreTheDesktopColours) {
  EXPECT_EQ(theme::COLOR_BG_PANEL, IM_COL32(0x13, 0x13, 0x13, 0xff));
  EXPECT_EQ(theme::COLOR_ACCENT, IM_COL32(0x4c, 0x7e, 0xb8, 0xff));
  EXPECT_EQ(theme::COLOR_ACCENT_BG, IM_COL32(0x18, 0x24, 0x34, 0xff));
  EXPECT_EQ(theme::COLOR_TEXT_FAINT, IM_COL32(0x6b, 0x6b, 0x6b, 0xff));
}

TEST(Fonts, EveryRoleHasAFontEvenWithoutFontFiles) {
  ImFontAtlas atlas;
  theme::FontSources none{"/nonexistent/a.ttf", "/nonexistent/b.ttf", "/nonexistent/c.ttf"};
  // False reports that the files could not be used, yet the atlas must still be complete.
  EXPECT_FALSE(theme::build_fonts(atlas, none));
  // Roles index atlas.Fonts directly, so a missing entry would shift or overrun the later ones.
  EXPECT_EQ(atlas.Fonts.Size, theme::kFontRoleCount);
  EXPECT_TRUE(atlas.IsBuilt());
  EXPECT_FLOAT_EQ(atlas.Fonts[static_cast<int>(theme::FontRole::Heading)]->FontSize, 16.0f);
}

TEST(Fonts, DejaVuCoversTheDesktopsCharacters) {
  ImFontAtlas atlas;
  ASSERT_TRUE(theme::build_fonts(atlas));
  ImFont* body = atlas.Fonts[0];
  EXPECT_FLOAT_EQ(body->FontSize, 12.0f);
  // FindGlyph would return the fallback glyph for a missing character and hide the gap; this
  // lookup returns null.
  for (ImWchar c : {0x00B7, 0x2014, 0x2026, 0x2192, 0x2190, 0x21BB, 0x25BE, 0x25B8, 0x25CF, 0x2605, 0x2212, 0x2264, 0x00E9})
    EXPECT_NE(body->FindGlyphNoFallback(c), nullptr) << std::hex << c;
  // Names in Latin Extended (Ł ź ș ƒ), Greek (Ε λ ά) and Cyrillic (Ф ь ї Ґ ԁ).
  for (ImWchar c : {0x0141, 0x017A, 0x0219, 0x0192, 0x0395, 0x03BB, 0x03AC, 0x0424, 0x044C, 0x0457, 0x0490, 0x0501})
    EXPECT_NE(body->FindGlyphNoFallback(c), nullptr) << std::hex << c;
  ImFont* mono = atlas.Fonts[static_cast<int>(theme::FontRole::Mono)];
  EXPECT_FLOAT_EQ(mono->FontSize, 11.5f);
  EXPECT_NE(mono->FindGlyphNoFallback(0x2192), nullptr);
}

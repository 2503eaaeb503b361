// Title overlays: the layout of centred titles and lower thirds, and what drawing changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "ov/engine/titles.hpp"
#include "ov/fonts/letters.hpp"
#include "ov/testing/font_config.hpp"
#include "ov/testing/media_fixtures.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov_engine::titles {
namespace {

std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t v, std::uint8_t a = 255) {
  std::vector<std::uint8_t> f(std::size_t{w} * h * 4, v);
  for (std::size_t i = 3; i < f.size(); i += 4) f[i] = a;
  return f;
}

// The smallest box holding every pixel that differs between the frames.
struct Box {
  long x0 = 1L << 30, y0 = 1L << 30, x1 = -1, y1 = -1;
  bool empty() const { return x1 < 0; }
};

Box changed_box(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::uint32_t w) {
  Box box;
  for (std::size_t i = 0; i < a.size(); i += 4) {
    if (std::equal(a.begin() + i, a.begin() + i + 4, b.begin() + i)) continue;
    const long x = static_cast<long>((i / 4) % w);
    const long y = static_cast<long>((i / 4) / w);
    box.x0 = std::min(box.x0, x);
    box.y0 = std::min(box.y0, y);
    box.x1 = std::max(box.x1, x);
    box.y1 = std::max(box.y1, y);
  }
  return box;
}

// ---- Layout ----

TEST(TitleLayout, LowerThirdOfTwoLinesOnAFullHdFrame) {
  auto layout = layout_title("lower:Ada Lovelace\nAnalyst", 1080);
  ASSERT_TRUE(layout.has_value());
  EXPECT_TRUE(layout->lower_third);
  ASSERT_EQ(layout->lines.size(), 2u);
  EXPECT_EQ(layout->lines[0].text, "Ada Lovelace");
  EXPECT_FLOAT_EQ(layout->lines[0].size, 56.16f);
  EXPECT_FLOAT_EQ(layout->lines[0].baseline_y, 896.4f);
  EXPECT_FLOAT_EQ(layout->lines[0].letter_spacing, 0.14f * 56.16f);
  EXPECT_EQ(layout->lines[0].colour, (Rgb8{244, 244, 242}));
  EXPECT_EQ(layout->lines[1].text, "Analyst");
  EXPECT_FLOAT_EQ(layout->lines[1].size, 30.24f);
  EXPECT_FLOAT_EQ(layout->lines[1].baseline_y, 896.4f + 0.78f * 56.16f);
  EXPECT_FLOAT_EQ(layout->lines[1].letter_spacing, 0.18f * 30.24f);
  EXPECT_EQ(layout->lines[1].colour, (Rgb8{205, 210, 218}));
  EXPECT_EQ(lower_band_top(1080), 777u);
}

TEST(TitleLayout, CentredTitlesLinesAndPrefixes) {
  struct Case {
    const char* text;
    bool lower;
    std::vector<std::string> lines;
    float first_baseline;  // as a fraction of the height
  };
  const Case cases[] = {
      {"  NIGHT DRIVE  ", false, {"NIGHT DRIVE"}, 0.52f},
      {"NIGHT DRIVE\r\n\r\n  a film  \n", false, {"NIGHT DRIVE", "a film"}, 0.47f},
      {" lower:Name", false, {"lower:Name"}, 0.52f},  // a blank before the prefix: not a lower third
      {"lower:  Name  ", true, {"Name"}, 0.83f},
      {"Lower:Name", false, {"Lower:Name"}, 0.52f},
  };
  for (const Case& c : cases) {
    auto layout = layout_title(c.text, 1000);
    ASSERT_TRUE(layout.has_value()) << c.text;
    EXPECT_EQ(layout->lower_third, c.lower) << c.text;
    std::vector<std::string> texts;
    for (const auto& l : layout->lines) texts.push_back(l.text);
    EXPECT_EQ(texts, c.lines) << c.text;
    EXPECT_FLOAT_EQ(layout->lines[0].baseline_y, c.first_baseline * 1000.0f) << c.text;
    EXPECT_FLOAT_EQ(layout->lines[0].size, (c.lower ? 52.0f : 88.0f)) << c.text;
  }
  for (const char* nothing : {"", " \t\n ", "lower:", "lower: \n \r\n"}) EXPECT_FALSE(layout_title(nothing, 1000));
}

// ---- Drawing ----

class TitleDraw : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(system_font(), nullptr) << "DejaVu Sans is not installed"; }
  static constexpr std::uint32_t kW = 320;
  static constexpr std::uint32_t kH = 180;
};

TEST_F(TitleDraw, NothingVisibleLeavesTheFrameAlone) {
  const auto before = solid(kW, kH, 100);
  struct Case {
    const char* text;
    float opacity;
  };
  const Case cases[] = {{"TITLE", 0.005f}, {"TITLE", 0.0f}, {"TITLE", -3.0f}, {"TITLE", std::nanf("")},
                        {"  \n\t", 1.0f},  {"lower:", 1.0f}, {"lower: \n ", 1.0f}};
  for (const Case& c : cases) {
    auto frame = before;
    draw_title_overlay(frame, kW, kH, c.text, c.opacity);
    EXPECT_EQ(frame, before) << c.text << " at " << c.opacity;
  }
  auto frame = before;
  draw_title_overlay_with(nullptr, frame, kW, kH, "TITLE", 1.0f);
  EXPECT_EQ(frame, before);
}

TEST_F(TitleDraw, ATitleIsCentredOnItsBaselineAndOpaqueWhereDrawn) {
  constexpr std::uint32_t w = 640, h = 360;
  const auto before = solid(w, h, 0, 0);  // transparent black
  auto frame = before;
  draw_title_overlay(frame, w, h, "HIH", 1.0f);
  Box box = changed_box(before, frame, w);
  ASSERT_FALSE(box.empty());
  const float baseline = 0.52f * h;
  // Capital letters sit on the baseline; the shadow reaches 2.5 px below it.
  EXPECT_LE(box.y1, static_cast<long>(baseline + 2.5f) + 1);
  EXPECT_GE(box.y1, static_cast<long>(baseline));
  EXPECT_GT(box.y0, static_cast<long>(baseline - 0.088f * h));
  EXPECT_NEAR((box.x0 + box.x1) / 2.0, w / 2.0, 2.0);
  for (std::size_t i = 0; i < frame.size(); i += 4) {
    if (!std::equal(frame.begin() + i, frame.begin() + i + 4, before.begin() + i)) {
      ASSERT_EQ(frame[i + 3], 255) << i;
    }
  }
  // The brightest pixel is the line's colour.
  std::uint8_t brightest = 0;
  for (std::size_t i = 0; i < frame.size(); i += 4) brightest = std::max(brightest, frame[i]);
  EXPECT_EQ(brightest, 244);
}

TEST_F(TitleDraw, OpacityAboveOneDrawsAsOne) {
  auto one = solid(kW, kH, 30);
  auto two = one;
  draw_title_overlay(one, kW, kH, "Opacity", 1.0f);
  draw_title_overlay(two, kW, kH, "Opacity", 2.0f);
  EXPECT_EQ(one, two);
  auto half = solid(kW, kH, 30);
  draw_title_overlay(half, kW, kH, "Opacity", 0.5f);
  EXPECT_NE(half, one);
}

TEST_F(TitleDraw, LowerThirdsDarkenTheBandTowardsTheBottom) {
  const auto before = solid(kW, kH, 200);
  auto frame = before;
  draw_title_overlay(frame, kW, kH, "lower:Name\nRole", 1.0f);
  const std::uint32_t y0 = lower_band_top(kH);  // 129
  ASSERT_EQ(y0, 129u);
  // Above the band nothing changes; the band's top row keeps its value at its left edge.
  EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + std::size_t{y0} * kW * 4, before.begin()));
  EXPECT_EQ(frame[std::size_t{y0} * kW * 4], 200);
  // The last row, away from the text, at (1 - 0.58 x 50/51) of its value.
  const std::size_t last = (std::size_t{kH - 1} * kW + 2) * 4;
  const float factor = 1.0f - 0.58f * (50.0f / 51.0f);
  EXPECT_EQ(frame[last], static_cast<std::uint8_t>(200.0f * factor));
  EXPECT_EQ(frame[last + 3], 255);
  // The text is inside the band.
  Box text = changed_box(before, frame, kW);
  EXPECT_GE(text.y0, static_cast<long>(y0));
}

TEST_F(TitleDraw, LinesWiderThanTheFrameAreClippedAtBothEdges) {
  const auto before = solid(kW, kH, 0);
  auto frame = before;
  draw_title_overlay(frame, kW, kH, "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW", 1.0f);
  Box box = changed_box(before, frame, kW);
  EXPECT_EQ(box.x0, 0);
  EXPECT_EQ(box.x1, static_cast<long>(kW) - 1);
  // A line far outside the frame draws nothing and costs no error.
  frame = before;
  draw_centered_line(frame, kW, kH, *system_font(), "far below", 20.0f, 0.0f, 5000.0f, 1.0f, Rgb8{255, 255, 255});
  EXPECT_EQ(frame, before);
}

TEST_F(TitleDraw, LetterSpacingWidensALineByOneGapPerPair) {
  const Font& font = *system_font();
  const float plain = font.measure_line("ABC", 40.0f, 0.0f);
  EXPECT_GT(plain, 40.0f);
  EXPECT_FLOAT_EQ(font.measure_line("ABC", 40.0f, 5.0f), plain + 10.0f);
  EXPECT_FLOAT_EQ(font.measure_line("A", 40.0f, 5.0f), font.measure_line("A", 40.0f, 0.0f));
  EXPECT_NEAR(font.measure_line("ABC", 80.0f, 0.0f), 2.0f * plain, 1e-3f);
}

TEST_F(TitleDraw, ThreadsDrawingAtOnceGetTheSamePictures) {
  auto reference = solid(kW, kH, 50);
  draw_title_overlay(reference, kW, kH, "lower:Same\nEverywhere \xC3\xA9", 0.8f);
  std::vector<std::vector<std::uint8_t>> frames(6, solid(kW, kH, 50));
  {
    std::vector<std::jthread> threads;
    for (auto& f : frames)
      threads.emplace_back([&f] { draw_title_overlay(f, kW, kH, "lower:Same\nEverywhere \xC3\xA9", 0.8f); });
  }
  for (const auto& f : frames) EXPECT_EQ(f, reference);
}

// Korean letters come from whichever installed font holds them (Nanum here), though no path the
// program knows names it: two syllables draw two different pictures, each about an em wide.
TEST_F(TitleDraw, HangulComesFromTheInstalledFontThatHoldsIt) {
  ASSERT_TRUE(std::filesystem::exists(ov_testing::kHangulFont)) << "fonts-nanum is not installed";
  auto draw = [](const char* text) {
    auto frame = solid(kW, kH, 0);
    draw_centered_line(frame, kW, kH, *system_font(), text, 60.0f, 0.0f, 120.0f, 1.0f, Rgb8{255, 255, 255});
    return frame;
  };
  const auto blank = solid(kW, kH, 0);
  const auto seo = draw("\xEC\x84\x9C");  // 서
  const auto ul = draw("\xEC\x9A\xB8");   // 울
  EXPECT_TRUE(seo != ul);
  EXPECT_GT(changed_box(blank, seo, kW).x1 - changed_box(blank, seo, kW).x0, 30);
  EXPECT_GT(system_font()->measure_line("\xEC\x84\x9C\xEC\x9A\xB8", 60.0f, 0.0f), 80.0f);
  auto title = solid(kW, kH, 0);
  draw_title_overlay(title, kW, kH, "\xEC\x84\x9C\xEC\x9A\xB8", 1.0f);  // 서울
  EXPECT_FALSE(changed_box(blank, title, kW).empty());
}

// Letters the system font lacks come from an installed font: two different ideographs draw two
// different pictures, each about an em wide, where the system font alone draws the same box.
TEST_F(TitleDraw, IdeographsComeFromTheFallbackFont) {
  ASSERT_TRUE(system_font()->has_fallback());
  const char* east = "\xE6\x9D\xB1";   // U+6771
  const char* capital = "\xE4\xBA\xAC";  // U+4EAC
  auto draw = [](const Font& font, const char* text) {
    auto frame = solid(kW, kH, 0);
    draw_centered_line(frame, kW, kH, font, text, 60.0f, 0.0f, 120.0f, 1.0f, Rgb8{255, 255, 255});
    return frame;
  };
  const auto blank = solid(kW, kH, 0);
  const auto a = draw(*system_font(), east);
  const auto b = draw(*system_font(), capital);
  EXPECT_FALSE(changed_box(blank, a, kW).empty());
  EXPECT_NE(a, b);
  const Box box = changed_box(blank, a, kW);
  EXPECT_GT(box.x1 - box.x0, 30);  // an ideograph fills most of its em, a box doesn't
  EXPECT_GT(system_font()->measure_line(east, 60.0f, 0.0f), 40.0f);

  // The same font without a fallback draws both as its one missing-glyph box.
  const auto alone = Font::load_first(system_font_files());
  ASSERT_NE(alone, nullptr);
  EXPECT_FALSE(alone->has_fallback());
  EXPECT_EQ(draw(*alone, east), draw(*alone, capital));
  // Latin letters stay the system font's own.
  EXPECT_EQ(draw(*alone, "Noir"), draw(*system_font(), "Noir"));
}

// A character no installed font holds is still drawn (as a box), never skipped.
TEST_F(TitleDraw, ACharacterNoFontHoldsIsDrawnAsABox) {
  auto frame = solid(kW, kH, 0);
  draw_centered_line(frame, kW, kH, *system_font(), "\xF3\xBF\xBF\xBD", 60.0f, 0.0f, 120.0f, 1.0f,
                     Rgb8{255, 255, 255});  // U+FFFFD, private use
  EXPECT_FALSE(changed_box(solid(kW, kH, 0), frame, kW).empty());
}

// Fontconfig's answers, counted.
class CountingFinder final : public ov_fonts::Finder {
 public:
  CountingFinder(std::unique_ptr<Finder> inner, int& asked) : inner_(std::move(inner)), asked_(asked) {}
  std::optional<ov_fonts::Face> find(char32_t c) override {
    ++asked_;
    return inner_->find(c);
  }
  bool holds(const ov_fonts::Face& face, char32_t c) override { return inner_->holds(face, c); }

 private:
  std::unique_ptr<Finder> inner_;
  int& asked_;
};

// Fontconfig with a configuration of the test's own, whose one font no path the program knows
// names: a title draws the letters DejaVu lacks from it, asks about each such letter once, and
// draws a letter no font holds as DejaVu's box.
TEST(TitleFont, LettersComeFromTheFontTheConfigurationNames) {
  ASSERT_TRUE(std::filesystem::exists(ov_testing::kHangulFont)) << "fonts-nanum is not installed";
  ov_testing::TempDir dir;
  const std::pair<std::filesystem::path, std::string> fonts[] = {{ov_testing::kHangulFont, "private-k.ttf"}};
  int asked = 0;
  ov_fonts::LetterFonts letters(
      std::make_unique<CountingFinder>(ov_fonts::fontconfig_finder(ov_testing::write_font_config(dir.path(), fonts)), asked));
  const auto font = Font::load(system_font_files()[0], &letters);
  const auto alone = Font::load(system_font_files()[0]);
  ASSERT_NE(font, nullptr);
  ASSERT_NE(alone, nullptr);
  EXPECT_TRUE(font->has_fallback());
  constexpr std::uint32_t w = 320, h = 180;
  auto draw = [](const Font& f, const char* text) {
    auto frame = solid(w, h, 0);
    draw_centered_line(frame, w, h, f, text, 60.0f, 0.0f, 120.0f, 1.0f, Rgb8{255, 255, 255});
    return frame;
  };
  const char* seo = "\xEC\x84\x9C";  // 서
  const char* ul = "\xEC\x9A\xB8";   // 울
  const auto box = draw(*alone, seo);
  EXPECT_EQ(draw(*alone, ul), box);
  EXPECT_TRUE(draw(*font, seo) != box);
  EXPECT_TRUE(draw(*font, ul) != box);
  EXPECT_TRUE(draw(*font, seo) != draw(*font, ul));
  // DejaVu's own letters stay DejaVu's and are never asked about.
  EXPECT_EQ(draw(*font, "Noir"), draw(*alone, "Noir"));
  // A private-use letter no font holds: the box, the same as without the lookup.
  EXPECT_EQ(draw(*font, "\xEE\x80\x80"), box);
  EXPECT_EQ(asked, 3);
  for (int round = 0; round < 3; ++round) {
    auto frame = solid(w, h, 0);
    draw_title_overlay_with(font.get(), frame, w, h, "lower:Noir \xEC\x84\x9C\xEC\x9A\xB8\n\xEE\x80\x80", 1.0f);
  }
  EXPECT_EQ(asked, 3);
}

// A font the lookup names that can't be read is skipped: the letter is the face's box.
TEST(TitleFont, UnreadableFontsTheLookupNamesAreSkipped) {
  ov_testing::TempDir dir;
  ASSERT_TRUE(ov_core::sys::write_file_atomic(dir / "not-a-font.ttf", "hello").has_value());
  struct Naming final : ov_fonts::Finder {
    std::filesystem::path file;
    std::optional<ov_fonts::Face> find(char32_t) override { return ov_fonts::Face{file, 0}; }
    bool holds(const ov_fonts::Face&, char32_t) override { return true; }
  };
  for (const auto& named : {dir / "not-a-font.ttf", dir / "missing.ttf"}) {
    auto naming = std::make_unique<Naming>();
    naming->file = named;
    ov_fonts::LetterFonts letters(std::move(naming));
    const auto font = Font::load(system_font_files()[0], &letters);
    const auto alone = Font::load(system_font_files()[0]);
    ASSERT_NE(font, nullptr);
    auto frame = solid(100, 100, 0);
    auto expected = frame;
    draw_centered_line(frame, 100, 100, *font, "\xEC\x84\x9C", 40.0f, 0.0f, 60.0f, 1.0f, Rgb8{255, 255, 255});
    draw_centered_line(expected, 100, 100, *alone, "\xEC\x84\x9C", 40.0f, 0.0f, 60.0f, 1.0f, Rgb8{255, 255, 255});
    EXPECT_EQ(frame, expected) << named;
    EXPECT_FALSE(changed_box(solid(100, 100, 0), frame, 100).empty());
  }
}

TEST(TitleFont, UnreadableFilesGiveNoFont) {
  ov_testing::TempDir dir;
  ASSERT_TRUE(ov_core::sys::write_file_atomic(dir / "not-a-font.ttf", "hello").has_value());
  EXPECT_EQ(Font::load(dir / "not-a-font.ttf"), nullptr);
  EXPECT_EQ(Font::load(dir / "missing.ttf"), nullptr);
  const std::filesystem::path files[] = {dir / "missing.ttf", dir / "not-a-font.ttf"};
  EXPECT_EQ(Font::load_first(files), nullptr);
}

}  // namespace
}  // namespace ov_engine::titles

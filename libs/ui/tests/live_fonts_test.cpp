// New letters in a running program: the atlas that holds them is built on the font worker while
// the frames go on with the old one (a new letter drawn as the box meanwhile), and swapped in
// between two frames, never inside one.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <imgui.h>

#include "ov/core/text.hpp"
#include "ov/fonts/letters.hpp"
#include "ov/ui/glyphs.hpp"
#include "ov/ui/test_driver.hpp"
#include "ov/ui/theme.hpp"

namespace theme = ov_app::theme;
namespace ui = ov_app::ui;
using ov_app::ui_test::Driver;

namespace {

constexpr ImWchar kBox = 0x25A1;
constexpr ImWchar kRain = 0x96E8;   // 雨
constexpr ImWchar kSnow = 0x96EA;   // 雪
constexpr ImWchar kCloud = 0x96F2;  // 雲
const std::string kRainSnow = "\xE9\x9B\xA8\xE9\x9B\xAA";
const std::string kCloudText = "\xE9\x9B\xB2";

// The system's font configuration, whose answers wait while the gate is closed: the questions
// about new letters are the first thing a build does, so a closed gate holds the build.
class GatedFinder final : public ov_fonts::Finder {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int waiting = 0;
    std::vector<char32_t> asked;
    std::vector<std::thread::id> askers;
    void set_open(bool o) {
      {
        std::lock_guard lock(mutex);
        open = o;
      }
      changed.notify_all();
    }
    // Until a question waits at the closed gate.
    void wait_for_question() {
      std::unique_lock lock(mutex);
      changed.wait(lock, [this] { return waiting > 0; });
    }
  };
  explicit GatedFinder(Gate& gate) : gate_(gate), inner_(ov_fonts::fontconfig_finder()) {}
  std::optional<ov_fonts::Face> find(char32_t c) override {
    {
      std::unique_lock lock(gate_.mutex);
      gate_.asked.push_back(c);
      gate_.askers.push_back(std::this_thread::get_id());
      ++gate_.waiting;
      gate_.changed.notify_all();
      gate_.changed.wait(lock, [this] { return gate_.open; });
      --gate_.waiting;
    }
    return inner_->find(c);
  }
  bool holds(const ov_fonts::Face& face, char32_t c) override { return inner_->holds(face, c); }

 private:
  Gate& gate_;
  std::unique_ptr<ov_fonts::Finder> inner_;
};

// What one frame drew for a text: the glyph the current font gives each of its letters, and
// the atlas the frame drew with, at its start and at its end.
struct Drawn {
  std::vector<ImWchar> glyphs;
  ImFontAtlas* atlas_at_start = nullptr;
  ImFontAtlas* atlas_at_end = nullptr;
};

Drawn draw_label(const std::string& text, std::initializer_list<ImWchar> letters) {
  Drawn d;
  d.atlas_at_start = ImGui::GetIO().Fonts;
  theme::label(text);
  for (ImWchar c : letters) d.glyphs.push_back(static_cast<ImWchar>(ImGui::GetFont()->FindGlyph(c)->Codepoint));
  d.atlas_at_end = ImGui::GetIO().Fonts;
  return d;
}

bool fallback_installed() { return ov_fonts::system_letters().face_for(kRain).has_value(); }

}  // namespace

TEST(LiveFonts, NewLettersAreBuiltOffTheUiThreadAndSwappedInBetweenFrames) {
  ASSERT_TRUE(fallback_installed()) << "no font holding ideographs installed (fonts-droid-fallback)";
  GatedFinder::Gate gate;
  ov_fonts::LetterFonts letters(std::make_unique<GatedFinder>(gate));
  ui::LiveFonts fonts;
  // The program's first atlas, with whatever the process noted before; then the gate closes.
  gate.set_open(true);
  ASSERT_TRUE(ui::build_fonts_with(*fonts.atlas(), {}, &ui::noted_glyphs(), &letters));
  gate.set_open(false);
  {
    std::lock_guard lock(gate.mutex);
    gate.asked.clear();
    gate.askers.clear();
  }
  ImFontAtlas* first = fonts.atlas();
  // Two letters the process has not met yet (the set is the program's, kept across repeats).
  ImWchar one = kRain;
  while (ui::noted_glyphs().contains(one) || ui::noted_glyphs().contains(one + 1)) one += 2;
  const ImWchar two = one + 1;
  std::string pair;
  ov_core::text::append_utf8(pair, one);
  ov_core::text::append_utf8(pair, two);
  Driver d({.fonts = &fonts});
  auto draw = [&] { return draw_label(pair, {one, two}); };

  // The frame that meets the letters notes them and draws boxes; the build starts with the next
  // frame, on the worker, which waits at the gate for the font configuration's answer.
  Drawn meeting = d.frame(draw);
  EXPECT_EQ(meeting.glyphs, (std::vector<ImWchar>{kBox, kBox}));
  EXPECT_EQ(fonts.counts().started, 0u);
  for (int i = 0; i < 3; ++i) {
    Drawn pending = d.frame(draw);
    EXPECT_EQ(pending.glyphs, (std::vector<ImWchar>{kBox, kBox})) << i;
    EXPECT_EQ(pending.atlas_at_start, first);
    EXPECT_EQ(pending.atlas_at_end, first);
    // Painted as boxes, never garbage or "?".
    ASSERT_FALSE(d.texts().empty());
    EXPECT_EQ(d.texts().back().text, "\xE2\x96\xA1\xE2\x96\xA1");
  }
  gate.wait_for_question();
  EXPECT_EQ(fonts.counts().started, 1u);
  EXPECT_EQ(fonts.counts().finished, 0u);
  EXPECT_TRUE(fonts.pending());

  gate.set_open(true);
  fonts.wait_until_idle();
  const ui::LiveFonts::Counts built = fonts.counts();
  EXPECT_EQ(built.finished, 1u);
  ASSERT_TRUE(built.builder.has_value());
  EXPECT_NE(*built.builder, std::this_thread::get_id());
  {
    std::lock_guard lock(gate.mutex);
    EXPECT_EQ(gate.asked, (std::vector<char32_t>{one, two}));
    for (std::thread::id asker : gate.askers) EXPECT_EQ(asker, *built.builder);
  }
  // Finished, but not swapped in until the next frame begins.
  EXPECT_EQ(d.io().Fonts, first);
  EXPECT_EQ(built.swapped, 0u);

  Drawn after = d.frame(draw);
  EXPECT_EQ(after.glyphs, (std::vector<ImWchar>{one, two}));
  EXPECT_NE(after.atlas_at_start, first);
  EXPECT_EQ(after.atlas_at_start, fonts.atlas());
  EXPECT_EQ(after.atlas_at_end, after.atlas_at_start);
  EXPECT_EQ(d.texts().back().text, pair);
  EXPECT_EQ(fonts.counts().swapped, 1u);
  EXPECT_EQ(fonts.counts().started, 1u);  // nothing new: no further build
  d.frames(2, draw);
  EXPECT_EQ(fonts.counts().started, 1u);
  for (ImFont* f : fonts.atlas()->Fonts) {
    const ImFontGlyph* g = f->FindGlyphNoFallback(one);
    ASSERT_NE(g, nullptr) << f->FontSize;
    EXPECT_GT(g->AdvanceX, 0.7f * f->FontSize);  // a full-width ideograph
  }
}

// A finished build never replaces the atlas while a context draws: asked inside a frame, the
// swap waits for the frame's end.
TEST(LiveFonts, AFinishedAtlasIsNeverSwappedInsideAFrame) {
  ASSERT_TRUE(fallback_installed()) << "no font holding ideographs installed (fonts-droid-fallback)";
  ui::GlyphSet noted;
  ui::LiveFonts fonts;
  ui::build_fonts_with(*fonts.atlas(), {}, &noted);
  ImFontAtlas* first = fonts.atlas();
  Driver d({.fonts = &fonts});
  noted.note(kCloudText);
  d.frame([&] {  // its start started the build
    EXPECT_EQ(fonts.counts().started, 1u);
    fonts.wait_until_idle();
    EXPECT_EQ(fonts.between_frames(), nullptr);
    EXPECT_EQ(ImGui::GetIO().Fonts, first);
    EXPECT_EQ(fonts.atlas(), first);
  });
  EXPECT_EQ(fonts.counts().swapped, 0u);
  EXPECT_EQ(fonts.counts().finished, 1u);
  d.frame([] {});
  EXPECT_EQ(fonts.counts().swapped, 1u);
  EXPECT_NE(d.io().Fonts, first);
}

// Letters noted while a build runs don't start a second one beside it: the build finishes, is
// swapped in, and the next build brings them.
TEST(LiveFonts, LettersNotedDuringABuildComeWithTheNextBuild) {
  ASSERT_TRUE(fallback_installed()) << "no font holding ideographs installed (fonts-droid-fallback)";
  GatedFinder::Gate gate;
  ov_fonts::LetterFonts letters(std::make_unique<GatedFinder>(gate));
  ui::GlyphSet noted;
  ui::LiveFonts fonts;
  ui::build_fonts_with(*fonts.atlas(), {}, &noted, &letters);
  Driver d({.fonts = &fonts});
  auto glyph = [&](ImWchar c) { return static_cast<ImWchar>(theme::font(theme::FontRole::Body)->FindGlyph(c)->Codepoint); };

  noted.note(kRainSnow);
  d.frame([] {});
  gate.wait_for_question();
  noted.note(kCloudText);
  d.frames(3, [] {});
  EXPECT_EQ(fonts.counts().started, 1u);

  gate.set_open(true);
  fonts.wait_until_idle();
  d.frame([&] {
    EXPECT_EQ(glyph(kRain), kRain);
    EXPECT_EQ(glyph(kCloud), kBox);  // noted too late for this atlas
  });
  EXPECT_EQ(fonts.counts().swapped, 1u);
  EXPECT_EQ(fonts.counts().started, 2u);
  fonts.wait_until_idle();
  d.frame([&] {
    EXPECT_EQ(glyph(kRain), kRain);
    EXPECT_EQ(glyph(kSnow), kSnow);
    EXPECT_EQ(glyph(kCloud), kCloud);
  });
  const ui::LiveFonts::Counts c = fonts.counts();
  EXPECT_EQ(c.started, 2u);
  EXPECT_EQ(c.finished, 2u);
  EXPECT_EQ(c.swapped, 2u);
}

// Closing while the worker builds 3,000 new letters: the destructor stops the worker between two
// letters and returns; the build is dropped and wakes nobody.
TEST(LiveFonts, ClosingDuringABuildStopsTheWorker) {
  GatedFinder::Gate gate;
  ov_fonts::LetterFonts letters(std::make_unique<GatedFinder>(gate));
  ui::GlyphSet noted;
  std::atomic<int> wakes{0};
  auto fonts = std::make_unique<ui::LiveFonts>([&] { ++wakes; });
  ui::build_fonts_with(*fonts->atlas(), {}, &noted, &letters);
  std::string many;
  for (char32_t c = 0x4E00; c < 0x4E00 + 3000; ++c) ov_core::text::append_utf8(many, c);
  noted.note(many);
  EXPECT_EQ(fonts->between_frames(), nullptr);
  EXPECT_EQ(fonts->counts().started, 1u);
  gate.wait_for_question();  // the worker is inside the build

  std::atomic<bool> closing{false};
  std::jthread closer([&] {
    closing = true;
    fonts.reset();
  });
  while (!closing) std::this_thread::yield();
  gate.set_open(true);  // the rest of the letters would take the worker a good while
  closer.join();
  EXPECT_EQ(fonts, nullptr);
  EXPECT_EQ(wakes, 0);
  std::lock_guard lock(gate.mutex);
  EXPECT_LT(gate.asked.size(), 3000u);
}

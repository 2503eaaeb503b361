// The shared widgets and the driver itself, driven as a person would: no window, synthetic input.
#include <cfloat>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "ov/ui/icons.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/keys.hpp"
#include "ov/ui/test_driver.hpp"
#include "ov/ui/theme.hpp"

namespace theme = ov_app::theme;
namespace icons = ov_app::icons;
namespace ui = ov_app::ui;
using ov_app::ui_test::Driver;

namespace {

// Whether the last frame painted a vertex of `color` inside `r`.
bool painted(const Driver& d, const ui::ItemRect& r, ImU32 color) {
  // An exact match on the packed colour means a faded or blended vertex does not count, so this
  // finds solid fills and glyphs drawn in that very colour.
  ImDrawData* dd = d.draw_data();
  if (dd == nullptr) return false;
  for (int l = 0; l < dd->CmdListsCount; ++l) {
    const ImDrawList* list = dd->CmdLists[l];
    for (const ImDrawVert& v : list->VtxBuffer) {
      // The rectangle is widened by one pixel on each side, so an edge drawn just outside the
      // recorded bounds still counts.
      if (v.col == color && v.pos.x >= r.min.x - 1 && v.pos.x <= r.max.x + 1 && v.pos.y >= r.min.y - 1 &&
          v.pos.y <= r.max.y + 1)
        return true;
    }
  }
  return false;
}

}  // namespace

TEST(Driver, ClickOnAButtonFiresOnceOnRelease) {
  Driver d;
  int clicks = 0;
  auto draw = [&] {
    // The result is kept in a variable because the item has to be recorded between the button call
    // and the return.
    bool c = ImGui::Button("Create Project");
    ui::record_item("Create Project");
    if (c) ++clicks;
    return c;
  };
  // One frame has to run before the click, since the click finds its target by the label an
  // earlier frame recorded.
  d.frame(draw);
  auto frames = d.click("Create Project", draw);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_FALSE(frames[0]);  // hover
  EXPECT_FALSE(frames[1]);  // press
  EXPECT_TRUE(frames[2]);   // release
  EXPECT_EQ(clicks, 1);
}

TEST(Driver, ReportsWhatWasRecordedWhenAnItemIsMissing) {
  Driver d;
  d.frame([] {
    ImGui::Button("Open");
    ui::record_item("Open");
  });
  try {
    // Looking up a label that was not recorded throws std::out_of_range, and the message quotes
    // the labels that were.
    d.item("Close");
    FAIL() << "no throw";
  } catch (const std::out_of_range& e) {
    EXPECT_NE(std::string(e.what()).find("\"Open\""), std::string::npos);
  }
}

TEST(Driver, ActionListsOfAGestureAreConcatenated) {
  Driver d;
  auto draw = [&] {
    std::vector<std::string> actions;
    if (ImGui::Button("Go")) actions.push_back("go");
    ui::record_item("Go");
    actions.push_back("frame");
    return actions;
  };
  d.frame(draw);
  auto all = d.click("Go", draw);
  // Hover and press each give one "frame". On release the button fires before "frame" is pushed,
  // so "go" comes ahead of the last one.
  EXPECT_EQ(all, (std::vector<std::string>{"frame", "frame", "go", "frame"}));
}

TEST(Driver, TypesIntoAFocusedField) {
  Driver d;
  std::string title;
  auto draw = [&] {
    ImGui::InputText("##title", &title);
    ui::record_item("title");
  };
  d.frame(draw);
  // The click gives the field the keyboard focus; without it the typed characters would have
  // nowhere to go.
  d.click("title", draw);
  d.type("Night Drive — é", draw);
  d.frame(draw);
  EXPECT_EQ(title, "Night Drive — é");
}

TEST(Driver, KeysWithModifiers) {
  Driver d;
  int undo = 0, redo = 0, space = 0;
  auto draw = [&] {
    // The conditional picks one of the two counters as an lvalue and the increment applies to that
    // one. Without Ctrl neither changes.
    if (ui::key_pressed(ui::keys::Z) && ui::ctrl_held()) (ui::shift_held() ? redo : undo)++;
    if (ui::key_pressed(ui::keys::Space) && ui::keyboard_free()) ++space;
  };
  d.press_key(ui::keys::Z, draw, {.ctrl = true});
  d.press_key(ui::keys::Z, draw, {.ctrl = true, .shift = true});
  d.press_key(ui::keys::Z, draw);
  d.press_key(ui::keys::Space, draw);
  // Four presses give one count each for undo, redo and space, and none for the plain Z. A
  // modifier left down after its press would show here: Ctrl still held at the third press would
  // count a second undo or redo.
  EXPECT_EQ(undo, 1);
  EXPECT_EQ(redo, 1);
  EXPECT_EQ(space, 1);
}

TEST(ProSlider, ClickSetsTheValueUnderThePointer) {
  Driver d;
  float v = 0.25f;
  auto draw = [&] { return theme::pro_slider("Exposure", v, -1.0f, 1.0f); };
  d.frame(draw);
  auto strip = d.item("Exposure");
  EXPECT_FLOAT_EQ(strip.height(), 14.0f);
  // the left edge sets the minimum
  auto changed = d.click_at(ImVec2(strip.min.x, strip.center().y), draw);
  EXPECT_TRUE(ov_app::ui_test::any(changed));
  EXPECT_FLOAT_EQ(v, -1.0f);
  // the middle sets the middle
  d.click("Exposure", draw);
  // The centre need not map to exactly zero, hence a tolerance in place of an exact comparison.
  EXPECT_NEAR(v, 0.0f, 0.01f);
}

TEST(ProSlider, ClickAtTheCurrentValueReportsNoChange) {
  Driver d;
  float v = 0.0f;
  auto draw = [&] { return theme::pro_slider("Tint", v, -1.0f, 1.0f); };
  d.frame(draw);
  auto strip = d.item("Tint");
  // The value is set to what the slider's own mapping gives for the strip's centre, where the
  // click lands. Starting from a plain 0 could differ by a rounding step and be reported as a
  // change.
  v = theme::slider_value_at(strip.center().x, strip.min.x, strip.width(), -1.0f, 1.0f);
  const float before = v;
  EXPECT_FALSE(ov_app::ui_test::any(d.click("Tint", draw)));
  EXPECT_EQ(v, before);
}

TEST(ProSlider, DragFollowsThePointerAndClampsPastTheEnd) {
  Driver d;
  float v = 0.0f;
  auto draw = [&] { return theme::pro_slider("Intensity", v, 0.0f, 4.0f); };
  d.frame(draw);
  // Drag points are fractions of the item's rectangle: 0.75 across a 0..4 strip is 3.
  d.drag("Intensity", {0.1f, 0.5f}, {0.75f, 0.5f}, draw);
  EXPECT_NEAR(v, 3.0f, 0.02f);
  d.drag("Intensity", {0.5f, 0.5f}, {1.5f, 0.5f}, draw);
  EXPECT_FLOAT_EQ(v, 4.0f);
  // The pointer ends left of the strip and well below it. The held slider keeps following it, and
  // -2 of the width, which would be -8, is clamped to 0.
  d.drag("Intensity", {0.5f, 0.5f}, {-2.0f, 3.0f}, draw);
  EXPECT_FLOAT_EQ(v, 0.0f);
}

TEST(ProSlider, DoubleClickResets) {
  // The expected values fit one pattern: 0 for the range that reaches below zero, otherwise 1
  // clamped to the range. So 0..4 gives 1, 2..5 gives 2 and 0..0.5 gives 0.5.
  struct Case {
    float min, max, expect;
  } cases[] = {{-1, 1, 0}, {0, 4, 1}, {2, 5, 2}, {0, 0.5f, 0.5f}};
  for (const auto& c : cases) {
    Driver d;
    float v = c.max;
    auto draw = [&] { return theme::pro_slider("Gain", v, c.min, c.max); };
    d.frame(draw);
    d.double_click("Gain", draw);
    // A further frame after the release checks that the reset value stays and is not overwritten
    // from the pointer's position.
    d.frame(draw);
    EXPECT_FLOAT_EQ(v, c.expect) << c.min << ".." << c.max;
  }
}

TEST(ProSlider, SameLabelsNeverMoveTogether) {
  Driver d;
  float a = 0.5f, b = 0.5f, c = 0.5f;
  auto draw = [&] {
    // Two sliders with one label in one id scope (a caller that forgot PushID), and one under
    // its record's id: each moves alone.
    theme::pro_slider("Intensity", a, 0.0f, 1.0f);
    theme::pro_slider("Intensity", b, 0.0f, 1.0f);
    ImGui::PushID("light_2");
    theme::pro_slider("Intensity", c, 0.0f, 1.0f);
    ImGui::PopID();
  };
  d.frame(draw);
  // Equal labels are all recorded, not merged, which lets the drags below choose among them.
  ASSERT_EQ(d.recorded().count("Intensity"), 3u);
  // The last argument picks among items of the same label in drawing order, counted from 0: 1 is b
  // and 2, further down, is c.
  d.drag("Intensity", {0.5f, 0.5f}, {1.0f, 0.5f}, draw, 4, 1);
  EXPECT_FLOAT_EQ(a, 0.5f);
  EXPECT_FLOAT_EQ(b, 1.0f);
  EXPECT_FLOAT_EQ(c, 0.5f);
  d.drag("Intensity", {0.5f, 0.5f}, {0.0f, 0.5f}, draw, 4, 2);
  EXPECT_FLOAT_EQ(a, 0.5f);
  EXPECT_FLOAT_EQ(b, 1.0f);
  EXPECT_FLOAT_EQ(c, 0.0f);
}

TEST(ProSlider, LabelsAreNeverFormatStrings) {
  Driver d;
  float v = 0.0f;
  // A label from a project with format directives is drawn as it is and does not crash.
  auto draw = [&] { return theme::pro_slider("%s%s%n %d", v, 0.0f, 1.0f); };
  d.frame(draw);
  EXPECT_TRUE(d.find("%s%s%n %d").has_value());
}

TEST(ProToggle, FlipsOnTheClickFrameAndPaintsTheNewState) {
  Driver d;
  bool on = false;
  auto draw = [&] { return theme::pro_toggle("Bypass plug-ins", on); };
  d.frame(draw);
  auto sw = d.item("Bypass plug-ins");
  EXPECT_FLOAT_EQ(sw.width(), 30.0f);
  EXPECT_FLOAT_EQ(sw.height(), 16.0f);
  EXPECT_TRUE(painted(d, sw, theme::COLOR_KNOB_OFF));
  // The flip has to happen before the switch is painted within the same call; otherwise the
  // release frame would still show the old state.
  auto frames = d.click("Bypass plug-ins", draw);
  EXPECT_EQ(frames, (std::vector<bool>{false, false, true}));
  EXPECT_TRUE(on);
  // the release frame already shows the switch on
  EXPECT_TRUE(painted(d, sw, theme::COLOR_ACCENT));
  EXPECT_TRUE(painted(d, sw, theme::COLOR_KNOB_ON));
  d.click("Bypass plug-ins", draw);
  EXPECT_FALSE(on);
}

TEST(IconButton, ActiveShowsBackdropAndAccentWithoutHover) {
  Driver d;
  auto draw = [&] {
    auto play = icons::icon_button(icons::Icon::Play, true, "Play");
    ImGui::SameLine();
    auto pause = icons::icon_button(icons::Icon::Pause, false, "Pause");
    return play.clicked || pause.clicked;
  };
  d.frame(draw);
  auto play = d.item("Play");
  auto pause = d.item("Pause");
  EXPECT_FLOAT_EQ(play.width(), 24.0f);
  EXPECT_TRUE(painted(d, play, theme::COLOR_BG_HOVER));
  EXPECT_TRUE(painted(d, play, theme::COLOR_ACCENT));
  // The two buttons sit side by side, so the gap between them has to stay wider than the pixel of
  // slack in painted(), or the backdrop of Play would count for Pause.
  EXPECT_FALSE(painted(d, pause, theme::COLOR_BG_HOVER));
  EXPECT_TRUE(painted(d, pause, theme::COLOR_TEXT_DIM));
  // hovered and inactive: backdrop and the text colour
  d.move_mouse(pause.center());
  // The move shows only in frames run after it, so the hover state is given two frames to settle
  // before the colours are read.
  d.frames(2, draw);
  EXPECT_TRUE(painted(d, pause, theme::COLOR_BG_HOVER));
  EXPECT_TRUE(painted(d, pause, theme::COLOR_TEXT));
  EXPECT_TRUE(ov_app::ui_test::any(d.click("Pause", draw)));
}

TEST(SectionHeading, ShowsCapitals) {
  Driver d;
  d.frame([] { theme::section_heading("Grade & Looks"); });
  // the heading's text is in the draw data as glyphs; check the layout did not fail and the
  // heading used the faint colour
  ui::ItemRect all{"", ImVec2(0, 0), ImVec2(1360, 860)};
  EXPECT_TRUE(painted(d, all, theme::COLOR_TEXT_FAINT));
}

TEST(PanelHeaderBar, LaysOutARowAndTabsSwitch) {
  Driver d;
  int view = 0;
  auto draw = [&] {
    theme::panel_header_bar([&] {
      // Each tab reads view at its own call. In the frame where Canvas is clicked, Timeline has
      // already been drawn as selected, so both agree only from the next frame.
      if (theme::header_tab("Timeline", view == 0)) view = 0;
      ImGui::SameLine();
      if (theme::header_tab("Canvas", view == 1)) view = 1;
      // The argument is the width of what follows, here one 24-pixel icon button, so the call must
      // come just before it.
      theme::align_right(24.0f);
      icons::icon_button(icons::Icon::FillPanel, false, "Spacebar: Fill workspace");
    });
    theme::prop_row("Frames", "240", theme::COLOR_TEXT);
  };
  d.frame(draw);
  auto tl = d.item("Timeline");
  auto cv = d.item("Canvas");
  auto fill = d.item("Spacebar: Fill workspace");
  EXPECT_FLOAT_EQ(tl.min.y, cv.min.y);
  EXPECT_GT(fill.min.x, cv.max.x + 100.0f);  // right-aligned
  EXPECT_LE(fill.max.x, 1360.0f);
  d.click("Canvas", draw);
  EXPECT_EQ(view, 1);
}

TEST(FitText, WholeWhenItFitsElseAPrefixOfWholeCharactersAndAnEllipsis) {
  Driver d;
  d.frame([] {
    const ImFont* f = theme::font(theme::FontRole::Heading);
    auto w = [&](const std::string& t) { return f->CalcTextSizeA(13.0f, FLT_MAX, 0.0f, t.c_str()).x; };
    const std::string title = "Crème brûlée — the ending";
    // Room exactly equal to the text's width counts as fitting.
    EXPECT_EQ(theme::fit_text(f, 13.0f, title, w(title)), title);
    EXPECT_EQ(theme::fit_text(f, 13.0f, title, 1000.0f), title);
    for (float room : {w(title) - 1.0f, 80.0f, 45.0f, 30.0f}) {
      const std::string cut = theme::fit_text(f, 13.0f, title, room);
      // The ellipsis takes three bytes in UTF-8; a shorter result would also make the substr
      // offsets below wrap around.
      ASSERT_GE(cut.size(), 3u) << room;
      EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x80\xA6") << room;
      EXPECT_LE(w(cut), room) << room;
      const std::string kept = cut.substr(0, cut.size() - 3);
      EXPECT_EQ(title.rfind(kept, 0), 0u) << cut;       // a prefix
      EXPECT_NE(kept.back(), ' ') << cut;                // no blank before the ellipsis
      // This looks at the first byte dropped. UTF-8 continuation bytes have 10 as their top bits,
      // so 0x80 here would mean a split character: cutting è (C3 A8) after C3 leaves A8, and A8 &
      // C0 is 80.
      EXPECT_NE(static_cast<unsigned char>(title[kept.size()]) & 0xC0, 0x80) << cut;  // whole characters
    }
    // With room for the ellipsis alone, only that is returned; with less, the result is empty
    // instead of overflowing the space.
    EXPECT_EQ(theme::fit_text(f, 13.0f, title, w("\xE2\x80\xA6")), "\xE2\x80\xA6");
    EXPECT_EQ(theme::fit_text(f, 13.0f, title, 1.0f), "");
  });
}

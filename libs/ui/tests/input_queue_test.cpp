// Quick input that arrives between two frames: every press is seen once, in order, with the
// modifiers that were held, through the queue the real window uses.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "ov/ui/input_queue.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/keys.hpp"
#include "ov/ui/test_driver.hpp"
#include "ov/ui/theme.hpp"

namespace ui = ov_app::ui;
namespace keys = ov_app::ui::keys;
using ov_app::ui_test::Driver;

namespace {

// What the desktop does with each key, counted: the history keys, the fill key and the keys of
// the views (Escape leaves a level, Enter sends a comment).
struct KeyActions {
  int undo = 0, redo = 0, space = 0, escape = 0, enter = 0;
  void frame() {
    if (ui::key_pressed(keys::Z) && ui::ctrl_held()) (ui::shift_held() ? redo : undo)++;
    if (ui::key_pressed(keys::Space) && ui::keyboard_free()) ++space;
    if (ui::key_pressed(keys::Escape)) ++escape;
    if (ui::key_pressed(keys::Enter)) ++enter;
  }
};

}  // namespace

TEST(QuickInput, ATapBetweenTwoFramesActsExactlyOnce) {
  struct Case {
    const char* name;
    int key;
    Driver::Mods mods;
    KeyActions expect;
  } cases[] = {
      {"Ctrl+Z", keys::Z, {.ctrl = true}, {.undo = 1}},
      {"Ctrl+Shift+Z", keys::Z, {.ctrl = true, .shift = true}, {.redo = 1}},
      {"Z alone", keys::Z, {}, {}},
      {"Space", keys::Space, {}, {.space = 1}},
      {"Escape", keys::Escape, {}, {.escape = 1}},
      {"Enter", keys::Enter, {}, {.enter = 1}},
  };
  for (const auto& c : cases) {
    Driver d;
    KeyActions seen;
    auto draw = [&] { seen.frame(); };
    d.frame(draw);
    d.tap_key(c.key, draw, c.mods);
    d.frames(3, draw);  // nothing more comes of it
    EXPECT_EQ(seen.undo, c.expect.undo) << c.name;
    EXPECT_EQ(seen.redo, c.expect.redo) << c.name;
    EXPECT_EQ(seen.space, c.expect.space) << c.name;
    EXPECT_EQ(seen.escape, c.expect.escape) << c.name;
    EXPECT_EQ(seen.enter, c.expect.enter) << c.name;
    EXPECT_FALSE(d.input_pending()) << c.name;
  }
}

TEST(QuickInput, ThreeTapsInOneFrameActThreeTimes) {
  Driver d;
  KeyActions seen;
  auto draw = [&] { seen.frame(); };
  d.frame(draw);
  ui::InputQueue& q = d.queue();
  for (int i = 0; i < 3; ++i) {
    q.key(keys::LeftControl, true);
    q.key(keys::Z, true);
    q.key(keys::Z, false);
    q.key(keys::LeftControl, false);
  }
  while (d.input_pending()) d.frame(draw);
  EXPECT_EQ(seen.undo, 3);
  EXPECT_EQ(seen.redo, 0);
}

TEST(QuickInput, BackspaceTappedInATextFieldDeletesOneCharacter) {
  Driver d;
  std::string text = "Night Drive";
  auto draw = [&] {
    ImGui::InputText("##title", &text);
    ui::record_item("title");
  };
  d.frame(draw);
  d.click("title", draw);
  d.tap_key(keys::Backspace, draw);
  d.frames(2, draw);
  EXPECT_EQ(text, "Night Driv");
}

TEST(QuickInput, TypedTextAndEditsKeepTheirOrder) {
  // "ab", Backspace, "c" arriving between two frames reads "ac", not "abc" minus its last.
  Driver d;
  std::string text;
  auto draw = [&] {
    ImGui::InputText("##t", &text);
    ui::record_item("t");
  };
  d.frame(draw);
  d.click("t", draw);
  ui::InputQueue& q = d.queue();
  for (char c : std::string("ab")) {
    q.key(keys::letter(static_cast<char>(c - 'a' + 'A')), true);
    q.character(static_cast<unsigned char>(c));
    q.key(keys::letter(static_cast<char>(c - 'a' + 'A')), false);
  }
  q.key(keys::Backspace, true);
  q.key(keys::Backspace, false);
  q.key(keys::letter('C'), true);
  q.character('c');
  q.key(keys::letter('C'), false);
  while (d.input_pending()) d.frame(draw);
  d.frame(draw);
  EXPECT_EQ(text, "ac");
}

TEST(QuickInput, AModifierReleasedBeforeTheKeyStillCountsForIt) {
  // Ctrl down, Z down, Ctrl up, Z up: the undo a person meant.
  Driver d;
  KeyActions seen;
  auto draw = [&] { seen.frame(); };
  d.frame(draw);
  ui::InputQueue& q = d.queue();
  q.key(keys::LeftControl, true);
  q.key(keys::Z, true);
  q.key(keys::LeftControl, false);
  q.key(keys::Z, false);
  while (d.input_pending()) d.frame(draw);
  d.frame(draw);
  EXPECT_EQ(seen.undo, 1);
  EXPECT_FALSE(d.io().KeyCtrl);
}

TEST(QuickInput, AQuickDoubleClickIsADoubleClick) {
  Driver d;
  float v = 2.5f;
  auto draw = [&] { return ov_app::theme::pro_slider("Gain", v, 0.0f, 4.0f); };
  d.frame(draw);
  d.frame(draw);
  // Two clicks on the slider's right end before one frame: both reach the slider, and the
  // second one, within the double-click time, resets it.
  const ui::ItemRect r = d.item("Gain");
  d.quick_double_click_at(ImVec2(r.max.x - 1.0f, r.center().y), draw);
  d.frames(2, draw);
  EXPECT_FLOAT_EQ(v, 1.0f);
  EXPECT_FALSE(d.input_pending());
}

TEST(QuickInput, AClickCountsWhereItHappened) {
  // Pressed and released over the button, the pointer gone elsewhere before the frame.
  Driver d;
  int clicks = 0;
  auto draw = [&] {
    if (ImGui::Button("Create")) ++clicks;
    ui::record_item("Create");
  };
  d.frame(draw);
  const ImVec2 at = d.item("Create").center();
  d.move_mouse(at);
  d.frame(draw);
  ui::InputQueue& q = d.queue();
  q.mouse_button(0, true, at);
  q.mouse_button(0, false, at);
  d.move_mouse(ImVec2(900.0f, 700.0f));
  while (d.input_pending()) d.frame(draw);
  d.frame(draw);
  EXPECT_EQ(clicks, 1);
}

TEST(QuickInput, KeysKeepTheModifiersHeldWhenTheyWerePressed) {
  // Key events arriving between two frames, after the modifiers named in `held` went down in an
  // earlier frame; whatever the queue hands over, each Z press acts with the modifiers held at
  // that moment.
  struct Event {
    int key;
    bool down;
  };
  struct Case {
    const char* name;
    std::vector<int> held;
    std::vector<Event> events;
    KeyActions expect;
  } cases[] = {
      {"Shift let go before Z's release: still a redo",
       {keys::LeftControl, keys::LeftShift},
       {{keys::Z, true}, {keys::LeftShift, false}, {keys::Z, false}, {keys::LeftControl, false}},
       {.redo = 1}},
      {"Ctrl and Shift both let go before Z's release",
       {keys::LeftControl, keys::LeftShift},
       {{keys::Z, true}, {keys::LeftShift, false}, {keys::LeftControl, false}, {keys::Z, false}},
       {.redo = 1}},
      {"Ctrl let go before Z's release: an undo",
       {keys::LeftControl},
       {{keys::Z, true}, {keys::LeftControl, false}, {keys::Z, false}},
       {.undo = 1}},
      {"z, then Ctrl: no undo",
       {},
       {{keys::Z, true}, {keys::LeftControl, true}, {keys::Z, false}, {keys::LeftControl, false}},
       {}},
      {"z, then Ctrl+Shift: no redo",
       {},
       {{keys::Z, true}, {keys::LeftControl, true}, {keys::LeftShift, true}, {keys::Z, false}},
       {}},
      {"Ctrl held, Shift pressed after Z: an undo, not a redo",
       {keys::LeftControl},
       {{keys::Z, true}, {keys::LeftShift, true}, {keys::Z, false}, {keys::LeftShift, false}},
       {.undo = 1}},
      {"Ctrl+Z, then Shift+Ctrl+Z rolled over",
       {keys::LeftControl},
       {{keys::Z, true}, {keys::Z, false}, {keys::LeftShift, true}, {keys::Z, true}, {keys::Z, false}},
       {.undo = 1, .redo = 1}},
  };
  for (const auto& c : cases) {
    Driver d;
    KeyActions seen;
    auto draw = [&] { seen.frame(); };
    ui::InputQueue& q = d.queue();
    for (int k : c.held) q.key(k, true);
    d.frames(2, draw);
    for (const Event& e : c.events) q.key(e.key, e.down);
    while (d.input_pending()) d.frame(draw);
    d.frame(draw);
    EXPECT_EQ(seen.undo, c.expect.undo) << c.name;
    EXPECT_EQ(seen.redo, c.expect.redo) << c.name;
  }
}

TEST(QuickInput, AModifierLetGoRightAfterAClickStillCountsForIt) {
  // Ctrl- and Shift-clicks (a selection that adds or extends) whose modifier goes up before the
  // next frame, after the button's release: the click that fires on release sees it.
  for (int modifier : {keys::LeftControl, keys::LeftShift}) {
    Driver d;
    int clicks = 0;
    bool ctrl = false, shift = false;
    auto draw = [&] {
      if (ImGui::Selectable("Shot 1", false, 0, ImVec2(200.0f, 0.0f))) {
        ++clicks;
        ctrl = ui::ctrl_held();
        shift = ui::shift_held();
      }
      ui::record_item("shot");
    };
    d.frame(draw);
    const ImVec2 at = d.item("shot").center();
    d.move_mouse(at);
    ui::InputQueue& q = d.queue();
    q.key(modifier, true);
    d.frames(2, draw);
    q.mouse_button(0, true, at);
    q.mouse_button(0, false, at);
    q.key(modifier, false);
    while (d.input_pending()) d.frame(draw);
    d.frame(draw);
    EXPECT_EQ(clicks, 1) << modifier;
    EXPECT_EQ(ctrl, modifier == keys::LeftControl) << modifier;
    EXPECT_EQ(shift, modifier == keys::LeftShift) << modifier;
  }
}

TEST(QuickInput, AWaitingClickLandsOnWhatWasUnderThePointerBeforeTheWheelTurned) {
  // A click and then a wheel turn arrive between two frames over a scrolling list: the click
  // picks the row it was made on; the list scrolls after it.
  Driver d;
  int picked = -1;
  auto draw = [&] {
    ImGui::BeginChild("##rows", ImVec2(300.0f, 300.0f), true);
    for (int i = 0; i < 60; ++i) {
      const std::string label = "Row " + std::to_string(i);
      if (ImGui::Button(label.c_str(), ImVec2(200.0f, 0.0f))) picked = i;
      ui::record_item(label);
    }
    ImGui::EndChild();
  };
  d.frame(draw);
  const ImVec2 at = d.item("Row 4").center();
  d.move_mouse(at);
  d.frame(draw);
  d.queue().mouse_button(0, true, at);
  d.queue().mouse_button(0, false, at);
  d.scroll(-3.0f, draw);  // turned before the frame that takes the click
  while (d.input_pending()) d.frame(draw);
  d.frame(draw);
  EXPECT_EQ(picked, 4);
  // The turn was not lost: the list scrolled.
  EXPECT_LT(d.item("Row 4").center().y, at.y - 50.0f);
}

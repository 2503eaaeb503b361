// The editor's keys on a whole drawn workspace over a real hub: each key moves the playhead or
// the play state, or runs one command as the person, which is one entry of the history.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "ov/ui/keys.hpp"
#include "ov/views/timeline/state.hpp"
#include "panel_fixture.hpp"

namespace {

namespace cmd = ov_core::commands::cmd;
namespace model = ov_core::model;
namespace keys = ov_app::ui::keys;
using Mods = ov_app::ui_test::Driver::Mods;

// A workspace whose timeline holds three 24-frame title clips back to back on its video track:
// c1 0..24, c2 24..48, c3 48..72.
struct Cut : ov_app::testing::PanelWorkspace {
  // The drawing callback that each simulated key and frame below is run with; the base workspace
  // makes it.
  std::function<void()> draw = drawer();
  std::string tl;
  // The clips go in through the same command path as a person's edits, so the setup fills the
  // history too. Tests therefore count entries against a baseline taken after construction, not
  // against zero.
  Cut() {
    tl = p().selected_timeline->str();
    const auto& tracks = p().tracks_by_timeline[tl];
    auto video = std::ranges::find_if(tracks, [](const model::Track& t) { return t.kind == model::TrackKind::Video; });
    for (int i = 0; i < 3; ++i)
      app->run_human_command(cmd::AddClip{video->id, "c" + std::to_string(i + 1),
                                          model::ClipSource{model::clip_source::Title{"t"}}, 24 * i, 24, 0, 1.0});
    EXPECT_EQ(clips().size(), 3u) << status();
    ui.frames(2, draw);
  }
  // Sorts a copy by start frame, so index n means the nth clip along the timeline whatever order
  // the project holds them in. Indices shift after an edit: with c2 deleted, index 1 is c3.
  std::vector<model::Clip> clips() {
    auto c = p().clips_by_timeline[tl];
    std::ranges::sort(c, {}, &model::Clip::start_frame);
    return c;
  }
  // Pairs of start and duration, not start and end: {30, 18} covers frames 30 to 48.
  std::vector<std::array<int64_t, 2>> layout() {
    std::vector<std::array<int64_t, 2>> out;
    for (const auto& c : clips()) out.push_back({c.start_frame, c.duration_frames});
    return out;
  }
  // Converts at 24 frames a second, so frame 30 becomes 1.25 s. It writes the view's state
  // directly and runs no command, which keeps the history count untouched.
  void at(int64_t frame) { app->timeline_ui.playhead_secs = static_cast<double>(frame) / 24.0; }
  int64_t frame() const { return ov_app::timeline_view::playhead_frame(app->timeline_ui); }
  void key(int k, Mods m = {}) { ui.tap_key(k, draw, m); }
  // Entries are counted by walking the list; a listing that fails counts as 0.
  size_t history() {
    size_t n = 0;
    if (auto h = p().hub.list_history())
      for ([[maybe_unused]] const auto& e : *h) ++n;
    return n;
  }
  // Takes a zero-based position in start order, so 1 chooses c2 in a fresh workspace.
  void select(int n) { app->timeline_ui.selected_clip = clips()[n].id; }
  const model::Timeline& timeline() { return *p().selected_timeline_record(); }
};

TEST(EditKeys, PlayheadKeys) {
  Cut c;
  struct Case {
    const char* what;
    int64_t from;
    int key;
    Mods mods;
    int64_t want;
  };
  // The clips put edit points at 0, 24, 48 and 72. From 30, inside c2, Down therefore lands on 48
  // and Up on 24, while Shift+Right adds 24 frames to reach 54.
  const Case cases[] = {
      {"→ a frame on", 30, keys::Right, {}, 31},
      {"← a frame back", 30, keys::Left, {}, 29},
      {"Shift+→ a second on", 30, keys::Right, {.shift = true}, 54},
      {"← stops at frame 0", 0, keys::Left, {}, 0},
      {"↓ the next edit point", 30, keys::Down, {}, 48},
      {"↑ the previous edit point", 30, keys::Up, {}, 24},
      {"↑ from a cut goes to the one before", 24, keys::Up, {}, 0},
      {"End: after the last clip", 30, keys::End, {}, 72},
      {"Home: the start", 30, keys::Home, {}, 0},
  };
  for (const Case& k : cases) {
    // Each row sets its own starting frame, so one workspace serves them all and their order
    // doesn't matter.
    c.at(k.from);
    c.key(k.key, k.mods);
    EXPECT_EQ(c.frame(), k.want) << k.what;
  }
}

TEST(EditKeys, SpaceAndShuttle) {
  Cut c;
  c.key(keys::Space);
  EXPECT_TRUE(c.app->playing);
  EXPECT_EQ(c.app->play_rate, 1.0);
  c.key(keys::Space);
  EXPECT_FALSE(c.app->playing);
  c.key(keys::L);
  c.key(keys::L);
  EXPECT_TRUE(c.app->playing);
  EXPECT_EQ(c.app->play_rate, 2.0);
  EXPECT_FALSE(c.app->audio_playing) << "a shuttle at 2x plays no sound";
  // The play state carries over from the keys before: J pressed at 2x goes straight to -1, without
  // stepping down through 1x.
  c.key(keys::J);
  EXPECT_EQ(c.app->play_rate, -1.0);
  EXPECT_FALSE(c.app->audio_playing) << "nor one backwards";
  c.key(keys::K);
  EXPECT_FALSE(c.app->playing);
}

TEST(EditKeys, MarksAreUndoableCommandsOfTheTimeline) {
  Cut c;
  const size_t before = c.history();
  c.at(30);
  c.key(keys::I);
  c.at(40);
  c.key(keys::O);
  EXPECT_EQ(c.timeline().mark_in, 30);
  // The range is half-open: marks at 30 and 41 cover 11 frames, with frame 40 the last one inside.
  EXPECT_EQ(c.timeline().mark_out, 41) << "Out is the frame after the one marked";
  EXPECT_EQ(c.history(), before + 2);
  c.key(keys::X, {.alt = true});
  EXPECT_EQ(c.timeline().mark_in, std::nullopt);
  EXPECT_EQ(c.timeline().mark_out, std::nullopt);
  c.key(keys::Z, {.ctrl = true});
  EXPECT_EQ(c.timeline().mark_in, 30) << "Ctrl+Z brings the cleared marks back";
}

TEST(EditKeys, EachEditKeyIsOneCommand) {
  using Layout = std::vector<std::array<int64_t, 2>>;
  struct Case {
    const char* what;
    int select;  // -1: nothing chosen
    bool marks;  // In 24, Out 48
    int key;
    Mods mods;
    Layout want;
  };
  const Case cases[] = {
      {"Delete leaves a gap", 1, false, keys::Delete, {}, {{0, 24}, {48, 24}}},
      {"Shift+Delete closes up", 1, false, keys::Delete, {.shift = true}, {{0, 24}, {24, 24}}},
      {"Delete with nothing chosen does nothing", -1, false, keys::Delete, {}, {{0, 24}, {24, 24}, {48, 24}}},
      {"; lifts the marked stretch", -1, true, keys::Semicolon, {}, {{0, 24}, {48, 24}}},
      {"' extracts it", -1, true, keys::Apostrophe, {}, {{0, 24}, {24, 24}}},
      {"B splits the chosen clip at the playhead", 1, false, keys::B, {}, {{0, 24}, {24, 6}, {30, 18}, {48, 24}}},
      {"Ctrl+B too", 1, false, keys::B, {.ctrl = true}, {{0, 24}, {24, 6}, {30, 18}, {48, 24}}},
  };
  for (const Case& k : cases) {
    // A fresh workspace for each row, since the edits change the layout the next row would start
    // from.
    Cut c;
    // Setting the marks is a command too, so it has to run before the history baseline is taken.
    if (k.marks) c.app->run_human_command(cmd::SetTimelineMarks{c.timeline().id, 24, 48});
    if (k.select >= 0) c.select(k.select);
    c.at(30);
    const size_t before = c.history();
    c.key(k.key, k.mods);
    EXPECT_EQ(c.layout(), k.want) << k.what << ": " << c.status();
    // The untouched layout has three clips with the third at 48. The size test comes first, so
    // index 2 isn't read for the two-clip rows.
    const bool changed = k.want.size() != 3 || k.want[2][0] != 48;
    EXPECT_EQ(c.history(), before + (changed ? 1 : 0)) << k.what;
    // With no edit made, Ctrl+Z would take back a command of the setup instead.
    if (!changed) continue;
    c.key(keys::Z, {.ctrl = true});
    EXPECT_EQ(c.layout(), (Layout{{0, 24}, {24, 24}, {48, 24}})) << k.what << ": one Ctrl+Z takes it back";
  }
}

TEST(EditKeys, InsertWithoutABinItemSaysSo) {
  Cut c;
  const size_t before = c.history();
  c.key(keys::F9);
  EXPECT_EQ(c.status(), "Insert: choose an item in the bin first");
  c.key(keys::Period);
  EXPECT_EQ(c.status(), "Overwrite: choose an item in the bin first");
  EXPECT_EQ(c.history(), before);
}

}  // namespace

namespace {

TEST(EditKeys, ShiftESwitchesTheChosenClipOffAndOnAsOneCommand) {
  Cut c;
  c.select(1);
  const size_t before = c.history();
  c.key(keys::E, {.shift = true});
  EXPECT_FALSE(c.clips()[1].enabled) << c.status();
  EXPECT_TRUE(c.clips()[0].enabled);
  EXPECT_EQ(c.history(), before + 1);
  c.key(keys::E, {.shift = true});
  EXPECT_TRUE(c.clips()[1].enabled) << "Shift+E again switches it back on";
  // Two switches have been made, off then on, so undoing the last leaves the clip off.
  c.key(keys::Z, {.ctrl = true});
  EXPECT_FALSE(c.clips()[1].enabled) << "one Ctrl+Z takes one switch back";
  // E alone, or with nothing chosen, does nothing.
  const size_t now = c.history();
  // The clip is still chosen here, so the missing Shift is what keeps this key from switching it.
  // The second workspace tests the other half: Shift held, but no clip chosen.
  c.key(keys::E);
  Cut none;
  const size_t none_before = none.history();
  none.key(keys::E, {.shift = true});
  EXPECT_EQ(c.history(), now);
  EXPECT_EQ(none.history(), none_before);
}

}  // namespace

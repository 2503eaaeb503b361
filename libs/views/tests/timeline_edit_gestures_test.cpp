// The timeline's editing gestures through the UI test driver: the tools and modifiers, the
// selection of several clips, cuts, gaps and transitions, the headers' track controls, and the
// one command each gesture hands back when it ends.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "ov/ui/keys.hpp"
#include "ov/ui/test_driver.hpp"
#include "ov/views/timeline/preview_cache.hpp"
#include "ov/views/timeline/view.hpp"

namespace tv = ov_app::timeline_view;
namespace model = ov_core::model;
namespace ids = ov_core::ids;
namespace cmd = ov_core::commands::cmd;
using ov_app::BinAction;
using ov_core::commands::Command;
using Mods = ov_app::ui_test::Driver::Mods;

namespace {

model::Track track(std::string id, model::TrackKind kind, int32_t order) {
  model::Track t;
  t.id = ids::TrackId(std::move(id));
  t.timeline_id = ids::TimelineId("tl_main");
  t.kind = kind;
  t.order_index = order;
  t.name = t.id.str();
  return t;
}

model::Clip clip(std::string id, std::string track_id, int64_t start, int64_t duration) {
  model::Clip c;
  c.id = ids::ClipId(std::move(id));
  c.track_id = ids::TrackId(std::move(track_id));
  c.name = c.id.str();
  c.source = model::clip_source::Title{"Card"};
  c.start_frame = start;
  c.duration_frames = duration;
  return c;
}

// Two clips meeting at frame 30 on a video track, one sound clip alone on a dialogue track;
// 3 points a frame, no snapping.
struct Fixture {
  ov_app::ui_test::Driver ui;
  ov_app::ui::MemoryTextureStore textures;
  tv::TimelineUiState state;
  model::Timeline timeline;
  std::vector<model::Track> tracks{track("trk_v1", model::TrackKind::Video, 0),
                                   track("trk_dia", model::TrackKind::Dialogue, 1)};
  std::vector<model::Clip> clips{clip("clip_a", "trk_v1", 10, 20), clip("clip_b", "trk_v1", 30, 30),
                                 clip("clip_c", "trk_dia", 100, 20)};
  std::vector<model::Transition> transitions;

  Fixture() {
    timeline.id = ids::TimelineId("tl_main");
    timeline.fps_num = 24;
    timeline.fps_den = 1;
    state.previews = std::make_unique<tv::PreviewCache>(tv::PreviewCache::Options{.background = false});
    state.snap = false;
  }
  std::vector<BinAction> draw() {
    tv::TimelineInput in{"/nonexistent-project", &timeline, tracks, clips, {}, {}, nullptr};
    in.transitions = transitions;
    return tv::draw_timeline_view(state, textures, in);
  }
  std::function<std::vector<BinAction>()> drawer() {
    return [this] { return draw(); };
  }
  void settle() { ui.frames(2, drawer()); }
  std::vector<BinAction> drag_by(const std::string& name, float dx, Mods mods = {}) {
    ui.hold_mods(mods);
    ui.frames(1, drawer());  // the modifiers are down before the press, as a hand holds them
    const ImVec2 from = ui.item(name).center();
    auto out = ui.drag_between(from, ImVec2(from.x + dx, from.y), drawer(), 2);
    ui.hold_mods({});
    ui.frames(1, drawer());
    return out;
  }
  std::vector<BinAction> click(const std::string& name, Mods mods = {}) {
    ui.hold_mods(mods);
    ui.frames(1, drawer());
    auto out = ui.click(name, drawer());
    ui.hold_mods({});
    ui.frames(1, drawer());
    return out;
  }
};

std::vector<Command> commands(const std::vector<BinAction>& actions) {
  std::vector<Command> out;
  for (const auto& a : actions)
    if (const auto* c = a.command()) out.push_back(*c);
  return out;
}

}  // namespace

TEST(TimelineEditGestures, EachToolAndModifierSendsOneCommandWhenLetGo) {
  const ids::ClipId a("clip_a"), b("clip_b"), c("clip_c");
  struct Case {
    const char* what;
    tv::EditTool tool;
    Mods mods;
    std::string item;
    float dx;
    Command want;
  };
  const Case cases[] = {
      {"Alt on an end ripples", tv::EditTool::Select, {.alt = true}, "trim:clip_a", 9.0f,
       cmd::RippleTrim{a, model::ClipEdge::End, 3, {}}},
      {"the Ripple tool on a start", tv::EditTool::Ripple, {}, "head:clip_b", -6.0f,
       cmd::RippleTrim{b, model::ClipEdge::Start, -2, {}}},
      {"a drag on a cut rolls it", tv::EditTool::Select, {}, "cut:clip_a", 6.0f, cmd::RollEdit{a, 2}},
      {"the Roll tool too", tv::EditTool::Roll, {}, "cut:clip_a", -3.0f, cmd::RollEdit{a, -1}},
      {"Alt+Shift on a body slips, the picture following the pointer", tv::EditTool::Select,
       {.shift = true, .alt = true}, "clip:clip_b", 9.0f, cmd::SlipClip{b, -3}},
      {"the Slip tool", tv::EditTool::Slip, {}, "clip:clip_b", -6.0f, cmd::SlipClip{b, 2}},
      {"Ctrl+Alt on a body slides", tv::EditTool::Select, {.ctrl = true, .alt = true}, "clip:clip_b", 6.0f,
       cmd::SlideClip{b, 2}},
      {"the Slide tool", tv::EditTool::Slide, {}, "clip:clip_b", -3.0f, cmd::SlideClip{b, -1}},
      {"a fade-in handle", tv::EditTool::Select, {}, "fade_in:clip_c", 15.0f,
       cmd::SetClipFades{c, 5, std::nullopt}},
      {"a fade-out handle", tv::EditTool::Select, {}, "fade_out:clip_c", -12.0f,
       cmd::SetClipFades{c, std::nullopt, 4}},
      {"a plain end still trims", tv::EditTool::Select, {}, "trim:clip_c", 6.0f, cmd::TrimClip{c, 22, std::nullopt}},
  };
  for (const Case& k : cases) {
    Fixture f;
    f.state.tool = k.tool;
    f.settle();
    auto cmds = commands(f.drag_by(k.item, k.dx, k.mods));
    ASSERT_EQ(cmds.size(), 1u) << k.what;
    EXPECT_EQ(cmds[0], k.want) << k.what;
    EXPECT_FALSE(f.state.edit_drag) << k.what;
  }
}

TEST(TimelineEditGestures, ARippleDragShowsLaterClipsOnSyncedTracksMovingUnlessItsTrackIsLocked) {
  for (const bool locked : {false, true}) {
    Fixture f;
    f.tracks[0].locked = locked;
    f.settle();
    const float b_left = f.ui.item("card:clip_b").min.x, c_left = f.ui.item("card:clip_c").min.x;
    f.ui.hold_mods({.alt = true});
    const ImVec2 from = f.ui.item("trim:clip_a").center(), to(from.x + 30.0f, from.y);
    f.ui.move_mouse(from);
    f.ui.frames(1, f.drawer());
    // Held half-way through: pressed, moved 10 frames, not let go.
    f.ui.queue().mouse_button(0, true, from);
    f.ui.frames(1, f.drawer());
    f.ui.move_mouse(to);
    EXPECT_TRUE(commands(f.ui.frames(2, f.drawer())).empty());
    const float moved = locked ? 0.0f : 30.0f;
    EXPECT_FLOAT_EQ(f.ui.item("card:clip_b").min.x, b_left + moved) << locked;
    EXPECT_FLOAT_EQ(f.ui.item("card:clip_c").min.x, c_left + moved) << locked;  // another track, in sync
    f.ui.queue().mouse_button(0, false, to);
    auto cmds = commands(f.ui.frames(2, f.drawer()));
    // A locked track's edit still goes: the engine refuses it and says why on the status line.
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0], Command(cmd::RippleTrim{ids::ClipId("clip_a"), model::ClipEdge::End, 10, {}}));
  }
}

TEST(TimelineEditGestures, CtrlClickAndMarqueeChooseSeveralClipsThatMoveAndGoTogether) {
  Fixture f;
  f.settle();
  f.click("clip:clip_a");
  f.click("clip:clip_c", {.ctrl = true});
  EXPECT_EQ(selected_clips(f.state, f.clips), (std::vector<ids::ClipId>{ids::ClipId("clip_a"), ids::ClipId("clip_c")}));
  auto cmds = commands(f.drag_by("clip:clip_a", 30.0f));
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], Command(cmd::MoveClips{{ids::ClipId("clip_a"), ids::ClipId("clip_c")}, 10}));
  cmds = commands(f.ui.click("Delete", f.drawer()));
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], Command(cmd::DeleteClips{{ids::ClipId("clip_a"), ids::ClipId("clip_c")}}));
  EXPECT_TRUE(selected_clips(f.state, f.clips).empty());

  // Ctrl-click again takes a clip out.
  f.click("clip:clip_a");
  f.click("clip:clip_b", {.ctrl = true});
  f.click("clip:clip_a", {.ctrl = true});
  EXPECT_EQ(selected_clips(f.state, f.clips), std::vector<ids::ClipId>{ids::ClipId("clip_b")});

  // A marquee from empty space before A across both video clips; C's rail is not reached.
  const auto a = f.ui.item("card:clip_a"), bcard = f.ui.item("card:clip_b");
  const ImVec2 from(a.min.x - 12.0f, a.min.y + 3.0f);
  f.ui.drag_between(from, ImVec2(bcard.min.x + 10.0f, a.max.y - 3.0f), f.drawer(), 3);
  EXPECT_EQ(selected_clips(f.state, f.clips), (std::vector<ids::ClipId>{ids::ClipId("clip_a"), ids::ClipId("clip_b")}));
  EXPECT_FALSE(f.state.marquee);
  // Two chosen clips that meet make a cut: the Dissolve button adds the default transition.
  f.ui.frames(1, f.drawer());
  cmds = commands(f.ui.click("Dissolve", f.drawer()));
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], Command(cmd::AddTransition{ids::ClipId("clip_a"), ids::ClipId("clip_b"), std::nullopt,
                                                std::nullopt, model::TransitionAlignment::Center}));
}

TEST(TimelineEditGestures, CutsGapsAndTransitionsAreChosenByAClickAndActedOnByKeys) {
  Fixture f;
  model::Transition t;
  t.id = ids::TransitionId("trans_1");
  t.track_id = ids::TrackId("trk_v1");
  t.from_clip_id = ids::ClipId("clip_a");
  t.to_clip_id = ids::ClipId("clip_b");
  t.duration_frames = 12;
  f.settle();
  // Ctrl+T on a chosen cut: 1 s (the engine's default length), centred.
  f.click("cut:clip_a");
  ASSERT_TRUE(f.state.selected_cut);
  auto cmds = commands(f.ui.tap_key(ov_app::ui::keys::letter('T'), f.drawer(), {.ctrl = true}));
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], Command(cmd::AddTransition{ids::ClipId("clip_a"), ids::ClipId("clip_b"), std::nullopt,
                                                std::nullopt, model::TransitionAlignment::Center}));
  // Without a chosen cut Ctrl+T does nothing.
  f.click("clip:clip_c");
  EXPECT_TRUE(commands(f.ui.tap_key(ov_app::ui::keys::letter('T'), f.drawer(), {.ctrl = true})).empty());

  // A click on the empty stretch before C chooses that gap; Delete closes it.
  const auto c = f.ui.item("card:clip_c");
  f.ui.click_at(ImVec2(c.min.x - 30.0f, c.center().y), f.drawer());
  ASSERT_TRUE(f.state.selected_gap);
  EXPECT_FALSE(f.state.selected_clip);
  cmds = commands(f.ui.tap_key(ov_app::ui::keys::Delete, f.drawer()));
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], Command(cmd::CloseGap{ids::TrackId("trk_dia"), 90, {}}));
  // After the last clip there is no gap to choose.
  f.ui.click_at(ImVec2(c.max.x + 30.0f, c.center().y), f.drawer());
  EXPECT_FALSE(f.state.selected_gap);

  // A transition: its right edge dragged 2 frames lengthens it by 4 (it stays centred), a click
  // chooses it, Delete removes it.
  f.transitions = {t};
  f.settle();
  cmds = commands(f.drag_by("transition_out:trans_1", 6.0f));
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], Command(cmd::SetTransition{t.id, std::nullopt, 16, std::nullopt}));
  f.click("transition:trans_1");
  ASSERT_TRUE(f.state.selected_transition);
  cmds = commands(f.ui.tap_key(ov_app::ui::keys::Delete, f.drawer()));
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], Command(cmd::RemoveTransition{t.id}));
}

TEST(TimelineEditGestures, HeaderControlsSendTheTrackCommands) {
  Fixture f;
  f.tracks[1].gain_db = -3.0;
  f.settle();
  EXPECT_FALSE(f.ui.find("solo:trk_v1"));  // solo and gain are for sound rails
  auto one = [](std::vector<BinAction> actions) {
    auto cmds = commands(actions);
    return cmds.size() == 1 ? std::optional<Command>(cmds[0]) : std::nullopt;
  };
  EXPECT_EQ(one(f.ui.click("lock:trk_v1", f.drawer())), Command(cmd::SetTrackLocked{ids::TrackId("trk_v1"), true}));
  EXPECT_EQ(one(f.ui.click("sync:trk_v1", f.drawer())),
            Command(cmd::SetTrackSyncLock{ids::TrackId("trk_v1"), false}));
  EXPECT_EQ(one(f.ui.click("solo:trk_dia", f.drawer())), Command(cmd::SetTrackSolo{ids::TrackId("trk_dia"), true}));
  // A quarter dB a point, sent once when let go.
  EXPECT_EQ(one(f.drag_by("gain:trk_dia", 10.0f)), Command(cmd::SetTrackGain{ids::TrackId("trk_dia"), -0.5}));
}

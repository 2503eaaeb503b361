// The selected timeline clip in the whole workspace on a real hub: the inspector's Speed field
// (one set_clip_speed per drag, seen by agents, taken back by Ctrl+Z) and the grade sliders that
// follow the selection (loaded from the clip's saved grade, previewed on that clip alone while
// they differ from it, dropped when the person leaves it unsaved).
#include <gtest/gtest.h>

#include "ov/app/app.hpp"
#include "ov/app/inspectors.hpp"
#include "ov/engine/grade.hpp"
#include "ov/ui/keys.hpp"
#include "panel_fixture.hpp"

namespace {

namespace cmd = ov_core::commands::cmd;
namespace model = ov_core::model;
namespace inspectors = ov_app::inspectors;
using ov_app::Command;
using ov_app::testing::PanelWorkspace;
using ov_core::ids::ClipId;
using ov_engine::grade::GradeParams;

// A project with a video file in the bin and two shots of it on the Video track, laid by an
// agent: A (frames 0-47) and B (48-95).
struct Cut {
  PanelWorkspace w;
  std::function<void()> d = w.drawer();
  model::MediaItem item;
  ClipId a, b;

  Cut() {
    w.app->run_human_command(Command{cmd::ImportMedia{w.make_file("shot.mp4").string(), model::MediaKind::Video,
                                                      std::nullopt}});
    EXPECT_EQ(w.p().bin_media.size(), 1u) << w.status();
    item = w.p().bin_media.at(0);
    a = agent_clip("Shot A", 0, model::ClipSource{model::clip_source::Media{item.id}});
    b = agent_clip("Shot B", 48, model::ClipSource{model::clip_source::Media{item.id}});
  }

  ov_core::ids::TrackId track(model::TrackKind kind) {
    for (const auto& t : w.p().tracks_by_timeline[w.p().selected_timeline->str()])
      if (t.kind == kind) return t.id;
    ADD_FAILURE() << "no track of that kind";
    return {};
  }
  ClipId agent_clip(const std::string& name, int64_t start, model::ClipSource source) {
    agent(Command{cmd::AddClip{track(model::TrackKind::Video), name, std::move(source), start, 48, 0, 1.0}});
    for (const auto& c : clips())
      if (c.name == name) return c.id;
    ADD_FAILURE() << "no clip " << name << ": " << w.status();
    return {};
  }
  // An agent's command, as the workspace sees it after its next frame.
  void agent(const Command& c) {
    auto r = w.p().hub.execute_agent_command("editor", c);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    w.ui.frames(1, d);
  }
  const std::vector<model::Clip>& clips() { return w.p().clips_by_timeline[w.p().selected_timeline->str()]; }
  const model::Clip& clip(const ClipId& id) {
    for (const auto& c : clips())
      if (c.id == id) return c;
    throw std::runtime_error("no such clip");
  }
  // The person clicks the clip's card on the timeline; the inspector shows it from the next frame.
  void select(const ClipId& id) {
    w.ui.click("clip:" + id.str(), d);
    w.ui.frames(1, d);
    ASSERT_EQ(w.app->timeline_ui.selected_clip, id);
  }
  // The Speed strip's fraction where the pointer gives `speed`.
  static float speed_fraction(double speed) {
    return static_cast<float>((speed - inspectors::kMinClipSpeed) / (inspectors::kMaxClipSpeed - inspectors::kMinClipSpeed));
  }
};

GradeParams strong_grade() {
  GradeParams g;
  g.exposure = 0.4f;
  g.temperature = 0.25f;
  g.vignette = 0.35f;
  return g;
}

size_t speed_commands_seen(ov_mcp::hub::MultiAgentHub::EventReceiver& events) {
  size_t n = 0;
  while (auto e = events.try_recv().value)
    if (const auto* done = std::get_if<ov_core::commands::ev::CommandExecuted>(&*e))
      n += done->command_name == "set_clip_speed" && done->actor == model::Actor::human() ? 1 : 0;
  return n;
}

}  // namespace

TEST(ClipSpeedField, ADragSendsOneSetClipSpeedThatAgentsSeeAndCtrlZTakesItBack) {
  Cut cut;
  cut.select(cut.a);
  ASSERT_TRUE(cut.w.ui.find("Speed"));
  auto events = cut.w.p().hub.subscribe_events();
  const size_t before = cut.w.p().history.size();

  // Eight steps of the drag, from 1.0x past 3x and back to 2.0x: one command, when let go.
  const float from = Cut::speed_fraction(1.0);
  cut.w.ui.drag("Speed", {from, 0.5f}, {Cut::speed_fraction(3.2), 0.5f}, cut.d, 4);
  EXPECT_EQ(cut.w.p().history.size(), before + 1) << cut.w.status();
  cut.w.ui.drag("Speed", {Cut::speed_fraction(3.2), 0.5f}, {Cut::speed_fraction(2.0), 0.5f}, cut.d, 4);
  ASSERT_EQ(cut.w.p().history.size(), before + 2) << cut.w.status();
  EXPECT_EQ(cut.clip(cut.a).speed, 2.0);
  EXPECT_EQ(cut.clip(cut.b).speed, 1.0);
  const auto& newest = cut.w.p().history.front();
  EXPECT_EQ(newest.command_name, "set_clip_speed");
  EXPECT_EQ(newest.actor, model::Actor::human());
  EXPECT_EQ(speed_commands_seen(events), 2u);  // what every agent's event stream carries

  // The field and the clip's card both say so.
  cut.w.ui.frames(1, cut.d);
  size_t shown = 0;
  for (const auto& t : cut.w.ui.texts()) shown += t.text == "2.00x" ? 1 : 0;
  EXPECT_EQ(shown, 2u);

  // Ctrl+Z takes the last one back, as any of the person's edits.
  cut.w.ui.press_key(ov_app::ui::keys::Z, cut.d, {.ctrl = true});
  EXPECT_NEAR(cut.clip(cut.a).speed, 3.2, 1e-9) << cut.w.status();
  EXPECT_TRUE(cut.w.p().history.front().reverted);
}

TEST(ClipSpeedField, LettingGoAtTheClipsOwnSpeedSendsNothing) {
  Cut cut;
  cut.select(cut.b);
  const size_t before = cut.w.p().history.size();
  // Pressed and let go where the strip reads 1.00x, and dragged away and back to it.
  const float one = Cut::speed_fraction(1.0);
  cut.w.ui.drag("Speed", {one, 0.5f}, {one, 0.5f}, cut.d, 1);
  cut.w.ui.drag("Speed", {one, 0.5f}, {0.9f, 0.5f}, cut.d, 2);
  const size_t after_away = cut.w.p().history.size();
  EXPECT_EQ(after_away, before + 1);
  cut.w.ui.drag("Speed", {0.9f, 0.5f}, {Cut::speed_fraction(cut.clip(cut.b).speed), 0.5f}, cut.d, 2);
  EXPECT_EQ(cut.w.p().history.size(), after_away);
}

TEST(ClipSpeedField, OnlyMediaClipsHaveOneAndAHoldReadsHold) {
  Cut cut;
  // A hold (speed 0), as the timeline's Freeze makes, clear of the other cards so that a click
  // finds it.
  cut.agent(Command{cmd::FreezeFrame{cut.a, 120, 24}});
  std::optional<ClipId> hold;
  for (const auto& c : cut.clips())
    if (c.speed == 0.0) hold = c.id;
  ASSERT_TRUE(hold) << cut.w.status();
  const ClipId title = cut.agent_clip("Card", 200, model::ClipSource{model::clip_source::Title{"Night falls"}});

  struct Case {
    const char* what;
    ClipId clip;
    bool field;
    const char* value;
  };
  for (const Case& c : {Case{"a hold", *hold, true, "Hold"}, Case{"a shot", cut.b, true, "1.00x"},
                        Case{"a title", title, false, ""}}) {
    cut.select(c.clip);
    EXPECT_TRUE(cut.w.ui.find("clip properties")) << c.what;
    EXPECT_EQ(cut.w.ui.find("Speed").has_value(), c.field) << c.what;
    if (c.field) {
      EXPECT_TRUE(cut.w.ui.find_text(c.value)) << c.what;
    }
  }
}

TEST(ClipGradeSliders, SelectingAClipLoadsItsSavedGradeAndFollowsAnAgentsChange) {
  Cut cut;
  cut.agent(Command{cmd::SetClipGrade{cut.a, strong_grade().serialize()}});

  cut.select(cut.a);
  EXPECT_TRUE(cut.w.app->grade == strong_grade());
  EXPECT_FALSE(inspectors::live_grade(*cut.w.app));  // the saved grade is no preview
  cut.select(cut.b);
  EXPECT_TRUE(cut.w.app->grade == GradeParams{});

  // While A is selected and its sliders untouched, an agent's new grade is what they show.
  cut.select(cut.a);
  GradeParams cooler = strong_grade();
  cooler.temperature = -0.3f;
  cut.agent(Command{cmd::SetClipGrade{cut.a, cooler.serialize()}});
  EXPECT_TRUE(cut.w.app->grade == cooler);
  EXPECT_FALSE(inspectors::live_grade(*cut.w.app));
}

TEST(ClipGradeSliders, AMovedSliderPreviewsOnItsClipAloneUntilThePersonLeavesIt) {
  Cut cut;
  cut.agent(Command{cmd::SetClipGrade{cut.a, strong_grade().serialize()}});
  cut.select(cut.a);
  cut.w.ui.drag("Exposure", {0.6f, 0.5f}, {0.9f, 0.5f}, cut.d);
  const GradeParams moved = cut.w.app->grade;
  EXPECT_NEAR(moved.exposure, 1.6f, 0.05f);
  auto live = inspectors::live_grade(*cut.w.app);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->clip, std::optional(cut.a));
  EXPECT_TRUE(live->grade == moved);

  // Another clip: the unsaved change is gone, from the viewer and from the sliders.
  cut.select(cut.b);
  EXPECT_FALSE(inspectors::live_grade(*cut.w.app));
  EXPECT_TRUE(cut.w.app->grade == GradeParams{});
  cut.select(cut.a);
  EXPECT_TRUE(cut.w.app->grade == strong_grade());
  EXPECT_TRUE(cut.clip(cut.a).grade_json && GradeParams::deserialize(*cut.clip(cut.a).grade_json).value() ==
                                                strong_grade());
}

TEST(ClipGradeSliders, SaveToClipEndsThePreviewAndCtrlZBringsTheSlidersBack) {
  Cut cut;
  cut.agent(Command{cmd::SetClipGrade{cut.a, strong_grade().serialize()}});
  cut.select(cut.a);
  cut.w.ui.drag("Vignette", {0.35f, 0.5f}, {0.8f, 0.5f}, cut.d);
  const GradeParams moved = cut.w.app->grade;
  ASSERT_TRUE(inspectors::live_grade(*cut.w.app));
  cut.w.ui.click("Save to Clip", cut.d);
  cut.w.ui.frames(1, cut.d);
  EXPECT_EQ(cut.w.p().history.front().command_name, "set_clip_grade");
  EXPECT_TRUE(GradeParams::deserialize(*cut.clip(cut.a).grade_json).value() == moved);
  EXPECT_TRUE(cut.w.app->grade == moved);
  EXPECT_FALSE(inspectors::live_grade(*cut.w.app));

  cut.w.ui.press_key(ov_app::ui::keys::Z, cut.d, {.ctrl = true});
  cut.w.ui.frames(1, cut.d);
  EXPECT_TRUE(cut.w.app->grade == strong_grade());
  EXPECT_FALSE(inspectors::live_grade(*cut.w.app));
}

TEST(ClipGradeSliders, WithNoClipSelectedTheyActOnTheFocusedItemsPreviewOnly) {
  Cut cut;
  cut.w.ui.frames(2, cut.d);
  EXPECT_FALSE(inspectors::live_grade(*cut.w.app));  // neutral: nothing to preview
  cut.w.ui.drag("Saturation", {0.5f, 0.5f}, {0.2f, 0.5f}, cut.d);
  auto live = inspectors::live_grade(*cut.w.app);
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->clip);
  EXPECT_NEAR(live->grade.saturation, 0.4f, 0.05f);
  EXPECT_FALSE(cut.w.ui.find("Save to Clip"));
  // Selecting a clip leaves that preview for the clip's own grade.
  cut.select(cut.a);
  EXPECT_TRUE(cut.w.app->grade == GradeParams{});
  EXPECT_FALSE(inspectors::live_grade(*cut.w.app));
}

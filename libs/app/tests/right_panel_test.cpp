// The right panel on a real hub: its job list, the inspector's choice of what to show, the
// selection inspector, and the grade, key and plug-in band sections.
#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ov/app/app.hpp"
#include "ov/app/inspectors.hpp"
#include "ov/app/job_queue.hpp"
#include "ov/core/model/effect.hpp"
#include "ov/core/sys/paths.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/audio.hpp"
#include "ov/engine/grade.hpp"
#include "panel_fixture.hpp"

namespace cmd = ov_core::commands::cmd;
using ov_app::Command;
using ov_app::testing::PanelWorkspace;
using ov_core::model::JobStatus;

namespace {

// Returns a pointer into the project's job list, or null when no job has that prompt. Look it up
// again after a frame or command that may refresh the list, as the tests do.
const ov_core::model::AsyncJob* job_by_prompt(PanelWorkspace& w, const std::string& prompt) {
  for (const auto& j : w.p().jobs)
    if (j.prompt_as_sent == prompt) return &j;
  return nullptr;
}

}  // namespace

TEST(RightPanel, TheJobListActsOnItsOwnCardsJobThroughTheHub) {
  PanelWorkspace w;
  cmd::SetProjectSettings review;
  // With review switched on, submitted jobs are held for approval, which is the state the cards'
  // buttons act on.
  review.review_before_sending = true;
  w.app->run_human_command(Command{review});
  auto hub = w.p().hub;
  for (const char* prompt : {"a red door", "a blue car"}) {
    cmd::SubmitAsyncJob j;
    j.provider_id = "fal";
    j.model_id = "fal-ai/flux";
    j.prompt = prompt;
    j.quoted_cost_usd = 0.25;
    // Sent by an agent through the hub, so the app learns of the jobs from events when a frame is
    // drawn.
    ASSERT_TRUE(hub.execute_agent_command("scout", Command{j}));
  }
  auto d = w.drawer();
  w.ui.frames(2, d);
  // The event of a job awaiting approval switches the panel to the list.
  ASSERT_TRUE(w.app->show_job_queue);
  ASSERT_EQ(w.p().jobs.size(), 2u);
  EXPECT_EQ(w.ui.recorded().count("job card"), 2u);
  // Newest first: card 2 is the red door.
  const auto red = job_by_prompt(w, "a red door")->id;
  // The ids are copied here, because the pointers behind them may not outlast the clicks below.
  const auto blue = job_by_prompt(w, "a blue car")->id;
  ASSERT_EQ(w.p().jobs[1].id, red);

  // Index 1 is the second card. Acting on the first job instead would cancel the blue car, which
  // the next lines rule out.
  w.ui.click("Reject", d, 1);
  EXPECT_EQ(job_by_prompt(w, "a red door")->status, JobStatus::Cancelled) << w.status();
  EXPECT_EQ(job_by_prompt(w, "a blue car")->status, JobStatus::PendingApproval);

  // A blank box is refused on the status line and nothing reaches the hub.
  w.p().approval_prompts[blue.str()] = "   ";
  w.ui.frames(1, d);
  // The blue car is the newest job, so its button comes first.
  w.ui.click("Approve & Send", d, 0);
  EXPECT_EQ(w.status(), std::string(ov_app::kBlankPromptRefused));
  EXPECT_EQ(job_by_prompt(w, "a blue car")->status, JobStatus::PendingApproval);

  // The Options tab leaves the list for the inspector.
  w.ui.click("Options", d);
  EXPECT_FALSE(w.app->show_job_queue);
  EXPECT_EQ(w.ui.recorded().count("job card"), 0u);
}

// ---- The inspector ----

namespace {

namespace inspectors = ov_app::inspectors;
using ov_core::ids::ClipId;
using ov_core::model::Clip;
using ov_engine::grade::GradeParams;

// The inspector alone in a panel-sized window, with the views' states a test sets.
struct Inspector {
  // Refers to the workspace, which must outlive it; tests declare the workspace first.
  PanelWorkspace& w;
  // The selections are held here and not in the app, so a test sets them without drawing the
  // timeline or canvas.
  std::optional<ClipId> selected_clip;
  ov_app::canvas_view::CanvasState canvas;
  // The answer of the latest draw, overwritten by each new one.
  bool scene_changed = false;
  // Collects the commands the inspector asks for and returns them without running them. It has to
  // be called within a frame, which the driver sees to.
  std::vector<Command> draw() {
    std::vector<Command> commands;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(360, 850));
    ImGui::Begin("##inspector_host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    // Built anew in each frame, so changes a test makes to the selections or the app show in the
    // next one.
    inspectors::InspectorContext ctx{*w.app, selected_clip, 0.0, canvas};
    scene_changed = inspectors::draw_inspector(ctx, commands);
    ImGui::End();
    return commands;
  }
  // The driver's click and drag hand back the commands this returns, so a test can look at them
  // before it runs them.
  std::function<std::vector<Command>()> drawer() {
    return [this] { return draw(); };
  }
};

// Adds a title on the selected timeline's first track as the human and returns a copy of the
// stored clip. It is found by text and start frame, so two equal titles may exist at different
// places. On failure the returned clip is empty.
Clip add_title(PanelWorkspace& w, const std::string& text, int64_t start = 0, int64_t frames = 48) {
  const auto tl = *w.p().selected_timeline;
  const auto track = w.p().tracks_by_timeline[tl.str()].front().id;
  // Counted beforehand, so a refused command is reported here with its status and not later as a
  // strange clip.
  const size_t before = w.p().clips_by_timeline[tl.str()].size();
  w.app->run_human_command(Command{cmd::AddClip{track, text, ov_core::model::ClipSource{ov_core::model::clip_source::Title{text}},
                                                start, frames, 0, 1.0}});
  const auto& clips = w.p().clips_by_timeline[tl.str()];
  EXPECT_EQ(clips.size(), before + 1) << w.status();
  for (const auto& c : clips)
    if (c.name == text && c.start_frame == start) return c;
  return Clip{};
}

// A clip made in memory with a new id; it is in no project, which is enough for code that looks
// just at the clip.
Clip title_clip(std::string text) {
  Clip c;
  c.id = ClipId::new_id();
  c.source = ov_core::model::clip_source::Title{std::move(text)};
  return c;
}

// Finds the new container by its name, so names must be unique within a test. When it is not found
// the test is marked as failed but goes on with an empty id.
ov_core::ids::ContainerId add_container(PanelWorkspace& w, const std::string& name) {
  w.app->run_human_command(Command{cmd::CreateContainer{name, ov_core::model::ContainerKind::Scene, std::nullopt, std::nullopt}});
  for (const auto& c : w.p().containers)
    if (c.name == name) return c.id;
  ADD_FAILURE() << "no container " << name << ": " << w.status();
  return {};
}

// Like add_container, it finds its result by name. Without a container id the node is placed in no
// container.
ov_core::ids::NodeId add_node(PanelWorkspace& w, std::optional<ov_core::ids::ContainerId> in, const std::string& name,
                              ov_core::json::Value params = ov_core::json::Value::object()) {
  cmd::AddNode n;
  n.container_id = std::move(in);
  n.name = name;
  n.kind = ov_core::model::node_kind::MediaInput{};
  n.params = std::move(params);
  w.app->run_human_command(Command{n});
  for (const auto& x : w.p().nodes)
    if (x.name == name) return x.id;
  ADD_FAILURE() << "no node " << name << ": " << w.status();
  return {};
}

}  // namespace

TEST(Inspector, PlugInBandsAreTitlesNamingAPlugIn) {
  // The prefix is removed even when it is doubled, and it is matched by exact case and with its
  // colon: "plugins" and "Plugin:x" are ordinary titles.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"plugin:official.film_look", "official.film_look"},
      {"plugin:plugin:grain", "grain"},
      {"plugin:", ""},  // the bare prefix: a band of no installed plug-in
      {"plugin:plugin:", ""},
      {"plugins", std::nullopt},
      {"sfx:boom", std::nullopt},
      {"Plugin:x", std::nullopt},
  };
  // Compares optionals, so an empty id, which is still a band, differs from no id at all.
  for (const auto& [text, id] : cases) EXPECT_EQ(inspectors::plugin_band_id(title_clip(text)), id) << text;
  // A clip of media has no title text to look at and cannot be a band.
  Clip media;
  media.source = ov_core::model::clip_source::Media{ov_core::ids::MediaId::new_id()};
  EXPECT_FALSE(inspectors::plugin_band_id(media));
}

TEST(Inspector, PrecedenceOfTheInspectorsCases) {
  PanelWorkspace w;
  Inspector in{w};
  // The bands and titles are 48 frames long by default, so starts of 0 and 48 put them end to end.
  const Clip band = add_title(w, "plugin:official.film_look", 0);
  const Clip plain = add_title(w, "Opening title", 48);
  const auto scene = add_container(w, "Rooftop");
  auto d = in.drawer();
  using C = inspectors::InspectorCase;
  struct Case {
    bool show_3d;
    std::optional<ClipId> clip;
    bool canvas_selected;
    uint8_t lower_view;
    C expected;
  };
  // Read from the top, each case gives way to the next: the 3D view, then a plug-in band, then a
  // canvas selection on the canvas tab, then the picture. The fifth row shows that a canvas
  // selection does not decide the case on the timeline tab.
  const Case cases[] = {
      {true, band.id, true, ov_app::kLowerCanvas, C::Camera3D},
      {false, band.id, true, ov_app::kLowerCanvas, C::PluginBand},
      {false, plain.id, true, ov_app::kLowerCanvas, C::CanvasSelection},
      {false, ClipId::new_id(), true, ov_app::kLowerCanvas, C::CanvasSelection},  // a clip that is gone
      {false, std::nullopt, true, ov_app::kLowerTimeline, C::Picture},
      {false, std::nullopt, false, ov_app::kLowerCanvas, C::Picture},
  };
  for (const auto& c : cases) {
    w.app->viewer_show_3d = c.show_3d;
    in.selected_clip = c.clip;
    in.canvas.selection = c.canvas_selected ? ov_app::canvas_view::CanvasSelection{scene}
                                            : ov_app::canvas_view::CanvasSelection{};
    w.app->lower_view = c.lower_view;
    // Only the decision is asked for in this loop; nothing is drawn until the states below.
    inspectors::InspectorContext ctx{*w.app, in.selected_clip, 0.0, in.canvas};
    EXPECT_EQ(inspectors::inspector_case(ctx), c.expected) << static_cast<int>(c.expected);
  }
  w.app->viewer_show_3d = false;
  in.selected_clip.reset();
  in.canvas.selection = scene;

  // The canvas tab with a container selected: only the container.
  w.app->lower_view = ov_app::kLowerCanvas;
  w.ui.frames(2, d);
  EXPECT_FALSE(w.ui.find("LIVE GPU GRADE"));
  EXPECT_TRUE(w.ui.find("Open Container Canvas →"));
  // The timeline tab with the same selection: the picture sections, then the container.
  w.app->lower_view = ov_app::kLowerTimeline;
  w.ui.frames(2, d);
  ASSERT_TRUE(w.ui.find("LIVE GPU GRADE"));
  ASSERT_TRUE(w.ui.find("Open Container Canvas →"));
  // The smaller y is higher up, so the picture sections come before the container.
  EXPECT_LT(w.ui.item("LIVE GPU GRADE").min.y, w.ui.item("Open Container Canvas →").min.y);
  // A plug-in band hides the canvas and bin properties.
  in.selected_clip = band.id;
  w.ui.frames(2, d);
  EXPECT_FALSE(w.ui.find("Open Container Canvas →"));
  EXPECT_FALSE(w.ui.find("LIVE GPU GRADE"));
  EXPECT_TRUE(w.ui.find("Reset to Defaults"));

  // No canvas selection: the bin item, or the project summary when it names nothing.
  in.selected_clip.reset();
  in.canvas.selection = std::monostate{};
  // An id of no bin item, which is how the selection comes to name nothing.
  w.app->bin.selected = ov_core::ids::MediaId::new_id();
  w.ui.frames(2, d);
  EXPECT_TRUE(w.ui.find("project summary"));
  EXPECT_FALSE(w.ui.find("bin item properties"));
}

TEST(Inspector, ALookThenResetGivesTheNeutralGrade) {
  PanelWorkspace w;
  Inspector in{w};
  auto d = in.drawer();
  w.ui.frames(2, d);
  w.ui.click("look_preset", d);
  // The list of looks opens in this frame; its entries can be clicked after it has been drawn.
  w.ui.frames(1, d);
  const auto looks = ov_engine::grade::builtin_looks();
  // The third look is used below, so there must be at least three.
  ASSERT_GE(looks.size(), 3u);
  const auto& look = looks[2];
  w.ui.click("look:" + look.first, d);
  EXPECT_TRUE(w.app->grade == look.second);
  // Shows that the look differs from the neutral grade; otherwise the reset would prove nothing.
  EXPECT_FALSE(w.app->grade == GradeParams{});
  w.ui.click("Reset", d);
  EXPECT_TRUE(w.app->grade == GradeParams{});
  // Neutral in numbers as well: nothing added by lift, and gain multiplying by one.
  EXPECT_EQ(w.app->grade.lift, (ov_engine::grade::Rgb{0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(w.app->grade.gain, (ov_engine::grade::Rgb{1.0f, 1.0f, 1.0f}));
}

TEST(Inspector, SaveToClipSendsEveryFieldOfTheGradeToTheSelectedClip) {
  PanelWorkspace w;
  Inspector in{w};
  const Clip a = add_title(w, "A", 0);
  const Clip b = add_title(w, "B", 48);
  auto d = in.drawer();
  w.ui.frames(2, d);
  EXPECT_FALSE(w.ui.find("Save to Clip"));  // no clip selected
  in.selected_clip = b.id;
  w.ui.frames(1, d);
  const auto looks = ov_engine::grade::builtin_looks();
  w.app->grade = looks.back().second;
  // One value moved on top of a built-in look, so the saved grade equals neither a look nor the
  // neutral one.
  w.app->grade.exposure = 0.75f;
  // The click returns the command without running it, which lets its fields be checked before it
  // goes to the hub.
  auto commands = w.ui.click("Save to Clip", d);
  ASSERT_EQ(commands.size(), 1u);
  const auto* g = std::get_if<cmd::SetClipGrade>(&commands[0]);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->clip_id, b.id);
  for (const char* key : {"exposure", "contrast", "saturation", "temperature", "tint", "lift", "gamma", "gain", "vignette"})
    EXPECT_TRUE(g->grade_json.contains(key)) << key;
  w.app->run_human_command(commands[0]);
  for (const auto& c : w.p().clips_by_timeline[w.p().selected_timeline->str()]) {
    if (c.id == b.id) {
      ASSERT_TRUE(c.grade_json) << w.status();
      // The stored JSON is read back and compared as a whole, so a field lost on the way to the
      // hub or back would show.
      EXPECT_TRUE(GradeParams::deserialize(*c.grade_json).value() == w.app->grade);
    } else {
      // Clip A was not selected and must have no grade.
      EXPECT_FALSE(c.grade_json);
    }
  }
  (void)a;
}

// What a band shows is the band's own, stored by set_clip_effect: presets, a slider's drag
// (one command when it is let go), reset and the band's key each send one, and only the band
// inspected changes.
TEST(Inspector, PlugInBandPresetsSlidersResetAndKeyAreStoredWithTheirOwnBand) {
  PanelWorkspace w;
  Inspector in{w};
  const Clip first = add_title(w, "plugin:official.film_look", 0);
  const Clip second = add_title(w, "plugin:official.film_look", 48);
  const auto* manifest = w.app->plugins->get("official.film_look");
  ASSERT_TRUE(manifest);
  // Looks the clip up again by id each time, because the copy from add_title does not follow later
  // commands.
  auto band = [&](const Clip& c) -> Clip {
    for (const Clip& x : w.p().clips_by_timeline[w.p().selected_timeline->str()])
      if (x.id == c.id) return x;
    return Clip{};
  };
  // A band with nothing stored reads as an empty effect. The result is a copy, so indexing its
  // values in the checks cannot change the project.
  auto stored = [&](const Clip& c) {
    const Clip now = band(c);
    return now.effect_json ? ov_core::model::read_effect(*now.effect_json).value() : ov_core::model::ClipEffect{};
  };
  auto d = in.drawer();
  // What the shell does with the inspector's commands: each runs as the human's.
  auto run = [&](const std::vector<Command>& sent) {
    for (const Command& c : sent) w.app->run_human_command(c);
  };
  in.selected_clip = second.id;
  w.ui.frames(2, d);
  EXPECT_FALSE(band(second).effect_json) << "looking at a band stores nothing";
  // An agent's value, then "Bleach Print", which names no flicker: the flicker keeps its value.
  w.app->run_human_command(
      Command{cmd::SetClipEffect{second.id, ov_core::json::Value{{"values", {{"flicker", 0.2}}}}}});
  run(w.ui.click("preset:Bleach Print", d));
  EXPECT_FLOAT_EQ(stored(second).values["density"], 0.72f);
  EXPECT_FLOAT_EQ(stored(second).values["flicker"], 0.2f);
  const size_t before = w.p().history.size();
  // From the middle of the slider to nine tenths of it. The driver draws frames along the way, so
  // a command for each step of the drag would show in the history count.
  run(w.ui.drag("Film Grain", {0.5f, 0.5f}, {0.9f, 0.5f}, d));
  ASSERT_EQ(w.p().history.size(), before + 1) << "one command for the whole drag";
  EXPECT_EQ(w.p().history.front().command_name, "set_clip_effect");
  // The value follows the mouse position, so a small difference is allowed.
  EXPECT_NEAR(stored(second).values["grain"], 0.9f, 0.02f);
  EXPECT_FALSE(band(first).effect_json) << "nothing of the second band leaked into the first";
  run(w.ui.click("Reset to Defaults", d));
  // Reset empties the stored values and does not write the defaults out.
  EXPECT_TRUE(stored(second).values.empty());
  // The band's key: unfolded, switched on with its defaults, off again.
  w.ui.click("CHROMA KEY (VFX)", d);
  run(w.ui.click("Enable Greenscreen Key", d));
  ASSERT_TRUE(stored(second).key);
  EXPECT_EQ(*stored(second).key, ov_core::model::EffectKey{});
  // The same switch turned off removes the key from the stored effect, not just its use.
  run(w.ui.click("Enable Greenscreen Key", d));
  EXPECT_FALSE(stored(second).key);

  // A band whose plug-in is not installed: the heading and the bypass switch only.
  const Clip missing = add_title(w, "plugin:not.installed", 96);
  in.selected_clip = missing.id;
  w.ui.frames(2, d);
  EXPECT_TRUE(w.ui.find("Bypass All Plugins"));
  EXPECT_FALSE(w.ui.find("Reset to Defaults"));
  // The switch sets a flag of the app at once: the click's commands are not run here, and yet the
  // flag is set.
  w.ui.click("Bypass All Plugins", d);
  EXPECT_TRUE(w.app->bypass_plugins);
}

// A title of "plugin:" alone is a band whose plug-in is not installed: the band's heading and
// the bypass switch, and neither the plug-in's rows nor the grade and key sections.
TEST(Inspector, ABarePluginPrefixIsABandWhosePluginIsNotInstalled) {
  PanelWorkspace w;
  Inspector in{w};
  auto d = in.drawer();
  for (const char* text : {"plugin:", "plugin:plugin:"}) {
    SCOPED_TRACE(text);
    const Clip bare = add_title(w, text, 0);
    in.selected_clip = bare.id;
    inspectors::InspectorContext ctx{*w.app, in.selected_clip, 0.0, in.canvas};
    EXPECT_EQ(inspectors::inspector_case(ctx), inspectors::InspectorCase::PluginBand);
    w.ui.frames(2, d);
    EXPECT_TRUE(w.ui.find("Bypass All Plugins"));
    // Asks for a second item of the same name, which must not exist.
    EXPECT_FALSE(w.ui.find("Bypass All Plugins", 1)) << "one switch: the band's, not the lane's too";
    EXPECT_FALSE(w.ui.find("Reset to Defaults"));
    EXPECT_FALSE(w.ui.find("LIVE GPU GRADE"));
    EXPECT_FALSE(w.ui.find("CHROMA KEY (VFX)"));
    // The click flips the switch, so it has to start as off for the next check to mean something.
    w.app->bypass_plugins = false;
    w.ui.click("Bypass All Plugins", d);
    EXPECT_TRUE(w.app->bypass_plugins);
    w.app->bypass_plugins = false;
    // Frees frame 0 for the title of the second round.
    w.app->run_human_command(Command{cmd::DeleteClip{bare.id}});
  }
}

TEST(Inspector, AContainerShowsWhatItHoldsAndEachConnectionOnce) {
  PanelWorkspace w;
  Inspector in{w};
  const auto left = add_container(w, "Alley");
  const auto mid = add_container(w, "Rooftop");
  const auto right = add_container(w, "Street");
  const auto a1 = add_node(w, left, "Hero plate");
  const auto a2 = add_node(w, left, "Rain plate");
  const auto m1 = add_node(w, mid, "Shot one");
  const auto m2 = add_node(w, mid, "Shot two");
  const auto r1 = add_node(w, right, "Street plate");
  // Two edges go from Alley to Rooftop, one from Rooftop to Street, and one stays inside Rooftop.
  for (auto [from, to] : {std::pair{a1, m1}, std::pair{a2, m2}, std::pair{m1, r1}, std::pair{m1, m2}}) {
    cmd::ConnectNodes c;
    c.from_node = from;
    c.to_node = to;
    w.app->run_human_command(Command{c});
  }
  ASSERT_EQ(w.p().edges.size(), 4u) << w.status();
  // The edge between two of Rooftop's own nodes, m1 to m2, counts neither as incoming nor as
  // outgoing.
  const auto links = inspectors::container_connections(w.p(), mid);
  EXPECT_EQ(links.incoming, std::vector<ov_core::ids::ContainerId>{left});  // two edges, one entry
  EXPECT_EQ(links.outgoing, std::vector<ov_core::ids::ContainerId>{right});

  w.app->lower_view = ov_app::kLowerCanvas;
  in.canvas.selection = mid;
  auto d = in.drawer();
  w.ui.frames(2, d);
  EXPECT_EQ(w.ui.recorded().count("inside node"), 2u);
  EXPECT_EQ(w.ui.recorded().count("← link"), 1u);
  EXPECT_EQ(w.ui.recorded().count("→ link"), 1u);
  // The second node of the list is the second node.
  w.ui.click("inside node", d, 1);
  EXPECT_TRUE(in.canvas.selection == ov_app::canvas_view::CanvasSelection{m2});
  // The click above moved the selection to a node, so the container is selected again for the link
  // test.
  in.canvas.selection = mid;
  // Cleared so that finding it set afterwards can be put down to the link.
  in.canvas.layout_pending = false;
  w.ui.frames(1, d);
  w.ui.click("→ link", d);
  // Following a link opens the other container's canvas, selects that container and asks for a new
  // layout.
  EXPECT_EQ(in.canvas.current_container, right);
  EXPECT_TRUE(in.canvas.selection == ov_app::canvas_view::CanvasSelection{right});
  EXPECT_TRUE(in.canvas.layout_pending);
  // A container without nodes or links: neither heading.
  const auto lone = add_container(w, "Empty lot");
  in.canvas.selection = lone;
  w.ui.frames(2, d);
  EXPECT_FALSE(w.ui.find("inside node"));
  EXPECT_FALSE(w.ui.find("← link"));
}

TEST(Inspector, PlayAudioPlaysTheNodesSoundOnThePreviewsOutput) {
  PanelWorkspace w;
  Inspector in{w};
  // A real sound file: a tone ramp, decoded by ffmpeg through the app's launcher.
  std::vector<float> tone(4800);
  // A ramp from 0 to 0.495 that repeats every 100 samples, so a shifted start would not match.
  // 4800 samples at 48000 a second are 0.1 s.
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * static_cast<float>(i % 100) / 100.0f;
  const auto theme = w.dir / "theme.wav";
  ASSERT_TRUE(ov_engine::audio::write_mono_wav_16bit(theme, tone, 48000));
  // The fake launcher passes its run calls on to real processes, so decoding really happens; what
  // it spawns is still recorded for the last check.
  w.fakes.launcher->on_run = [](const ov_core::sys::ProcessSpec& spec) { return ov_core::sys::run(spec); };
  cmd::ImportMedia imp;
  imp.source_path = theme.string();
  imp.kind = ov_core::model::MediaKind::Audio;
  w.app->run_human_command(Command{imp});
  ASSERT_EQ(w.p().bin_media.size(), 1u) << w.status();
  const auto sound = w.p().bin_media[0];
  // The node carries the sound by the media id in its parameters, and that is how the inspector
  // finds what to play.
  const auto node = add_node(w, std::nullopt, "Theme", ov_core::json::Value{{"media_id", sound.id.str()}});
  in.canvas.selection = node;
  w.app->lower_view = ov_app::kLowerCanvas;
  auto d = in.drawer();
  w.ui.frames(2, d);
  w.ui.click("▶ Play Audio", d);
  ASSERT_TRUE(w.app->preview_sound->wait_idle(std::chrono::seconds(20)));
  ASSERT_TRUE(w.fakes.sound->running()) << "the file sounds";
  // Asks for more than the file's 4800 samples, so what follows its end can be looked at too.
  const auto heard = w.fakes.sound->pull(6000, w.fakes.clock->now());
  std::vector<int16_t> want(tone.size());
  // Converted by the engine's own function, so the comparison can be exact.
  ov_engine::audio::to_pcm16(tone, want.data());
  // A mono file is heard whole on both sides.
  std::vector<int16_t> left, right;
  // The device's samples alternate left and right.
  for (size_t i = 0; i + 1 < heard.size(); i += 2) {
    left.push_back(heard[i]);
    right.push_back(heard[i + 1]);
  }
  EXPECT_TRUE(std::equal(want.begin(), want.end(), left.begin())) << "the file's own samples, from its start";
  EXPECT_EQ(left, right);
  // After the file's last sample comes silence: the sound is not repeated.
  EXPECT_TRUE(std::all_of(left.begin() + 4800, left.end(), [](int16_t v) { return v == 0; })) << "once";
  // Heard to its end, the device rests (the frame loop's clock step looks).
  w.fakes.clock->advance(std::chrono::milliseconds(200));
  // The clock is now 200 ms on, past the 0.1 s of sound, and this step is what stops the device.
  w.app->advance_playback_clock();
  EXPECT_FALSE(w.fakes.sound->running());
  // The sound has to come from the app's own output, so a player started as a separate process
  // fails the test.
  for (const auto& spawn : w.fakes.launcher->spawns) ADD_FAILURE() << "a process started: " << spawn.program;
}

TEST(Inspector, ABinItemShowsItsProperties) {
  PanelWorkspace w;
  Inspector in{w};
  cmd::ImportMedia imp;
  imp.source_path = w.make_file("still.png").string();
  imp.kind = ov_core::model::MediaKind::Image;
  ASSERT_TRUE(w.p().hub.execute_agent_command("scout", Command{imp}));
  // The import went to the hub directly and no frame was drawn, so the project's copy has to be
  // refreshed by hand.
  w.p().refresh();
  ASSERT_EQ(w.p().bin_media.size(), 1u);
  w.app->bin.selected = w.p().bin_media[0].id;
  auto d = in.drawer();
  w.ui.frames(2, d);
  EXPECT_TRUE(w.ui.find("bin item properties"));
  EXPECT_FALSE(w.ui.find("project summary"));
}

TEST(Inspector, ThreeDEditsAreSavedThroughTheHubAndAFailedSaveIsShownAndUndone) {
  PanelWorkspace w;
  w.app->viewer_show_3d = true;
  // Uses the workspace's own drawer and not the inspector alone, because saving the scene is done
  // by the app around it.
  auto d = w.drawer();
  w.ui.frames(2, d);
  ASSERT_TRUE(w.ui.find("Aperture (f-stop)"));
  // Stands for a picture already drawn. The edit must empty the key, so that the old picture is
  // not taken as current.
  w.app->viewer.texture_key = "drawn";
  w.ui.drag("Aperture (f-stop)", {0.5f, 0.5f}, {0.95f, 0.5f}, d);
  const float f_stop = w.app->scene.camera.f_stop;
  EXPECT_GT(f_stop, 14.0f);
  // Compared exactly: the hub must hold the very value the app shows.
  EXPECT_EQ(w.p().hub.scene_3d_snapshot().camera.f_stop, f_stop);
  EXPECT_EQ(w.p().scene_version, w.p().hub.scene_3d_version());
  EXPECT_TRUE(w.app->viewer.texture_key.empty());

  // A scene the store refuses: the error shows and the stored scene comes back.
  w.app->scene.camera.focus_distance_m = std::numeric_limits<float>::quiet_NaN();
  // A click on the slider counts as an edit and so sets off a save of the whole scene, with the
  // value that cannot be stored.
  w.ui.click("Aperture (f-stop)", d);
  EXPECT_EQ(w.status().rfind("Error: ", 0), 0u) << w.status();
  EXPECT_FALSE(std::isnan(w.app->scene.camera.focus_distance_m));
  // The click's own change to the aperture is gone too, since the whole stored scene was taken
  // back.
  EXPECT_EQ(w.app->scene.camera.f_stop, f_stop);
}

TEST(Inspector, ResettingTheDirectorLayerKeepsLensAndLights) {
  PanelWorkspace w;
  Inspector in{w};
  w.app->viewer_show_3d = true;
  // A reference into the app's scene, so the checks below see what the reset did to it.
  auto& cam = w.app->scene.camera;
  cam.director_pos_offset = {1.0f, 0.5f, -2.0f};
  cam.director_target_offset = {0.3f, 0.0f, 0.0f};
  cam.director_focal_override_mm = 85.0f;
  cam.f_stop = 4.0f;
  const auto lights = w.app->scene.lights;
  auto d = in.drawer();
  w.ui.frames(2, d);
  w.ui.click("Reset Director Camera Layer", d);
  // The click reports the change to the caller; saving it is not the inspector's part here.
  EXPECT_TRUE(in.scene_changed);
  EXPECT_FALSE(cam.director_focal_override_mm);
  EXPECT_EQ(cam.director_pos_offset.x, 0.0f);
  EXPECT_EQ(cam.director_pos_offset.z, 0.0f);
  // The reset clears the position offset and the focal override; the target offset is expected to
  // stay.
  EXPECT_EQ(cam.director_target_offset.x, 0.3f);
  EXPECT_EQ(cam.f_stop, 4.0f);
  EXPECT_TRUE(w.app->scene.lights == lights);
}

TEST(RightPanel, TheTimelinesSelectedClipChoosesTheInspector) {
  PanelWorkspace w;
  const Clip band = add_title(w, "plugin:official.film_look", 0);
  const Clip plain = add_title(w, "Opening title", 48);
  auto d = w.drawer();
  // Set in the timeline's own state: in the full workspace this is where the inspector's clip
  // comes from.
  w.app->timeline_ui.selected_clip = band.id;
  w.ui.frames(2, d);
  EXPECT_TRUE(w.ui.find("Reset to Defaults"));
  EXPECT_FALSE(w.ui.find("LIVE GPU GRADE"));
  w.app->timeline_ui.selected_clip = plain.id;
  w.ui.frames(2, d);
  EXPECT_FALSE(w.ui.find("Reset to Defaults"));
  auto commands_before = w.p().history.size();
  w.ui.click("Save to Clip", d);
  // Here the workspace runs the command itself, so one click gives one new history entry without
  // run_human_command.
  ASSERT_EQ(w.p().history.size(), commands_before + 1) << w.status();
  EXPECT_EQ(w.p().history.front().command_name, "set_clip_grade");
}

TEST(RightPanel, TheCanvasSelectionShowsInTheWorkspacesInspector) {
  PanelWorkspace w;
  const auto scene = add_container(w, "Rooftop");
  w.app->canvas.selection = scene;
  w.app->lower_view = ov_app::kLowerCanvas;
  auto d = w.drawer();
  w.ui.frames(2, d);
  EXPECT_TRUE(w.ui.find("Open Container Canvas →"));
  EXPECT_FALSE(w.ui.find("LIVE GPU GRADE"));
  w.ui.click("Open Container Canvas →", d);
  // The button opens the container on the app's canvas, not just in the inspector.
  EXPECT_EQ(w.app->canvas.current_container, scene);
}

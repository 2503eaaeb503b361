// The views inside the workspace, on a real hub and a temporary project, driven through the UI
// test driver as a person would: the timeline and canvas tabs hand their edits to the hub as
// the human's commands (so Ctrl+Z takes them back) and the program's one playhead is the one
// the timeline view draws and edits at.
#include <gtest/gtest.h>
#include <imgui.h>

#include "ov/app/app.hpp"
#include "ov/app/frame_logic.hpp"
#include "ov/app/test_seams.hpp"
#include "ov/project/engine.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/ui/keys.hpp"
#include "ov/ui/test_driver.hpp"

namespace fs = std::filesystem;
namespace cmd = ov_core::commands::cmd;
namespace model = ov_core::model;
namespace keys = ov_app::ui::keys;
using ov_app::OrvaneApp;

namespace {

struct Workspace {
  ov_testing::TempDir dir;
  ov_app::ui_test::Driver ui{{.host_window = false}};
  ov_app::TestSeams fakes = ov_app::TestSeams::make();
  std::unique_ptr<OrvaneApp> app;
  fs::path root = dir / "film";

  Workspace() {
    ov_app::AppOptions o;
    o.config_path = dir / "config.json";
    o.gpu = false;
    o.serve_project_socket = false;
    app = OrvaneApp::create(fakes.seams, o);
    app->config.sign_in_supabase_session("director@example.com", std::nullopt, "token", std::nullopt, true);
    EXPECT_TRUE(ov_core::ProjectEngine::init(root, "Night Drive", std::nullopt));
    app->open_project_folder(root);
    EXPECT_TRUE(app->project_open()) << app->status.value_or("");
  }
  std::function<void()> drawer() {
    return [this] { app->ui_frame(); };
  }
  ov_app::OpenProject& p() { return *app->project; }
  std::string timeline() { return p().selected_timeline->str(); }
  const model::Track& track(model::TrackKind kind) {
    for (const auto& t : p().tracks_by_timeline[timeline()])
      if (t.kind == kind) return t;
    throw std::runtime_error("no such track");
  }
  std::vector<model::Clip>& clips() { return p().clips_by_timeline[timeline()]; }
  const model::Clip* clip(std::string_view name) {
    for (const auto& c : clips())
      if (c.name == name) return &c;
    return nullptr;
  }
  void add_title(std::string name, int64_t start, int64_t frames) {
    app->run_human_command(cmd::AddClip{track(model::TrackKind::Video).id, name,
                                        model::ClipSource{model::clip_source::Title{name}}, start, frames, 0, 1.0});
  }
};

}  // namespace

TEST(WorkspaceTimeline, AClipDraggedInTheTimelineTabMovesAsTheHumanAndCtrlZTakesItBack) {
  Workspace w;
  auto d = w.drawer();
  w.add_title("Shot", 50, 20);
  ASSERT_NE(w.clip("Shot"), nullptr) << w.app->status.value_or("");
  const std::string id = w.clip("Shot")->id.str();
  w.app->lower_view = ov_app::kLowerTimeline;
  w.app->show_job_queue = true;
  w.ui.frames(2, d);
  ASSERT_TRUE(w.ui.find("card:" + id)) << "the timeline tab shows the clip";

  // 30 points at 3 points a frame: 10 frames later, far from any snap target.
  const float px = w.app->timeline_ui.px_per_frame;
  const ImVec2 from = w.ui.item("clip:" + id).center();
  w.ui.drag_between(from, ImVec2(from.x + 10.0f * px, from.y), d);
  ASSERT_NE(w.clip("Shot"), nullptr);
  EXPECT_EQ(w.clip("Shot")->start_frame, 60) << w.app->status.value_or("");
  // The drag selected the clip: the inspector replaces the job list.
  EXPECT_FALSE(w.app->show_job_queue);
  EXPECT_EQ(w.app->timeline_ui.selected_clip, w.clip("Shot")->id);
  // The hub ran it as the human's command.
  ASSERT_FALSE(w.p().history.empty());
  EXPECT_TRUE(w.p().history.front().actor.is_human());
  EXPECT_EQ(w.p().history.front().command_name, "move_clip");

  w.ui.press_key(keys::Z, d, {.ctrl = true});
  EXPECT_EQ(w.app->status.value_or(""), "Undid batch (1 step(s))");
  EXPECT_EQ(w.clip("Shot")->start_frame, 50);
}

TEST(WorkspaceTimeline, TheBladeCutsAtThePlayheadThePlaybackClockMoved) {
  Workspace w;
  auto d = w.drawer();
  w.add_title("Shot", 0, 120);
  const std::string id = w.clip("Shot")->id.str();
  w.app->lower_view = ov_app::kLowerTimeline;
  w.ui.frames(2, d);
  w.ui.click("clip:" + id, d);
  // Play for 25 frames of 0.1 s: 2.5 s, frame 60 at 24 fps.
  w.app->playing = true;
  for (int i = 0; i < 25; ++i) {
    w.fakes.clock->advance(std::chrono::milliseconds(100));
    w.ui.frames(1, d);
  }
  w.app->playing = false;
  w.ui.frames(1, d);
  EXPECT_NEAR(w.app->timeline_ui.playhead_secs, 2.5, 1e-9);
  w.ui.click("Blade", d);
  ASSERT_EQ(w.clips().size(), 2u) << w.app->status.value_or("");
  EXPECT_EQ(w.clips()[0].duration_frames, 60);
  EXPECT_EQ(w.clips()[1].start_frame, 60);
  w.ui.press_key(keys::Z, d, {.ctrl = true});
  ASSERT_EQ(w.clips().size(), 1u);
  EXPECT_EQ(w.clips()[0].duration_frames, 120);
}

TEST(WorkspaceTimeline, TheRateAndLengthFollowATimelineChosenWhileTheTimelineTabIsHidden) {
  Workspace w;
  auto d = w.drawer();
  w.app->lower_view = ov_app::kLowerCanvas;
  w.app->run_human_command(cmd::CreateTimeline{"NTSC", 30000, 1001, 1920, 1080});
  ASSERT_EQ(w.p().timelines.size(), 2u);
  const auto ntsc = w.p().timelines[1].id;
  w.app->run_human_command(cmd::AddTrack{ntsc, "V1", model::TrackKind::Video, 0});
  w.p().selected_timeline = ntsc;
  w.app->run_human_command(cmd::AddClip{w.track(model::TrackKind::Video).id, "Long",
                                        model::ClipSource{model::clip_source::Title{"Long"}}, 0, 900, 0, 1.0});
  w.ui.frames(1, d);
  EXPECT_NEAR(w.app->timeline_ui.fps, 30000.0 / 1001.0, 1e-12);
  EXPECT_EQ(w.app->timeline_ui.length_frames, 972);  // the last clip's end and the 72-frame tail
  // Back to the 24 fps main cut, whose empty timeline has the minimum length.
  w.p().selected_timeline = w.p().timelines[0].id;
  w.ui.frames(1, d);
  EXPECT_DOUBLE_EQ(w.app->timeline_ui.fps, 24.0);
  EXPECT_EQ(w.app->timeline_ui.length_frames, 600);
}

TEST(WorkspaceCanvas, ToolbarAndWiresInTheCanvasTabRunAsTheHumanAndCtrlZTakesTheWireBack) {
  Workspace w;
  auto d = w.drawer();
  w.app->lower_view = ov_app::kLowerCanvas;
  w.ui.frames(2, d);
  w.ui.click("+ Container", d);
  ASSERT_EQ(w.p().containers.size(), 1u) << w.app->status.value_or("");
  EXPECT_EQ(w.p().containers[0].name, "Shot 1");
  w.ui.click("+ AI Step", d);
  w.ui.click("+ AI Step", d);
  ASSERT_EQ(w.p().nodes.size(), 2u) << w.app->status.value_or("");
  EXPECT_EQ(w.p().nodes[1].name, "AI Generate 2");
  // New cards go below the container's row, out of the panel's sight: Fit brings them in.
  w.ui.click("Fit", d);
  w.ui.frames(1, d);

  // A wire dragged from the first node's port onto the second card.
  const std::string a = w.p().nodes[0].id.str(), b = w.p().nodes[1].id.str();
  w.app->show_job_queue = true;
  w.ui.drag_between(w.ui.item("port:" + a).center(), w.ui.item("card:" + b).center(), d);
  ASSERT_EQ(w.p().edges.size(), 1u) << w.app->status.value_or("");
  EXPECT_EQ(w.p().edges[0].from_node.str(), a);
  EXPECT_EQ(w.p().edges[0].to_node.str(), b);
  EXPECT_TRUE(w.p().history.front().actor.is_human());
  EXPECT_EQ(w.p().history.front().command_name, "connect_nodes");

  w.ui.press_key(keys::Z, d, {.ctrl = true});
  EXPECT_TRUE(w.p().edges.empty());
  EXPECT_EQ(w.p().nodes.size(), 2u);
}

TEST(WorkspaceCanvas, ClickingACardShowsTheInspectorAndAProjectOpenedAfterStartsOnAFreshBoard) {
  Workspace w;
  auto d = w.drawer();
  w.app->lower_view = ov_app::kLowerCanvas;
  w.app->run_human_command(cmd::CreateContainer{"Act One", model::ContainerKind::Scene, std::nullopt});
  ASSERT_EQ(w.p().containers.size(), 1u) << w.app->status.value_or("");
  w.ui.frames(2, d);
  w.app->show_job_queue = true;
  w.ui.click("card:" + w.p().containers[0].id.str(), d);
  EXPECT_FALSE(w.app->show_job_queue);
  // Entering the container changes the board; opening a project starts again at its top.
  w.ui.frames(20, d);
  w.ui.double_click("card:" + w.p().containers[0].id.str(), d);
  ASSERT_EQ(w.app->canvas.current_container, w.p().containers[0].id);
  w.app->open_project_folder(w.root);
  ASSERT_TRUE(w.app->project_open());
  EXPECT_FALSE(w.app->canvas.current_container);
  EXPECT_TRUE(w.app->canvas.positions.empty());
  EXPECT_TRUE(w.app->canvas.layout_pending);
}

TEST(WorkspaceCanvas, AHoveredNodeAsksTheHubOnceUntilTheCopyIsRefreshed) {
  Workspace w;
  auto d = w.drawer();
  w.app->lower_view = ov_app::kLowerCanvas;
  w.ui.frames(2, d);
  w.ui.click("+ AI Step", d);
  w.ui.click("+ AI Step", d);
  ASSERT_EQ(w.p().nodes.size(), 2u) << w.app->status.value_or("");
  w.app->run_human_command(cmd::ConnectNodes{w.p().nodes[0].id, "out", w.p().nodes[1].id, "in"});
  ASSERT_EQ(w.p().edges.size(), 1u) << w.app->status.value_or("");
  w.ui.click("Fit", d);
  const std::string a = w.p().nodes[0].id.str();
  const auto asked = [&] { return w.app->canvas.counters.downstream_lookups; };
  const uint64_t before = asked();
  w.ui.move_mouse(w.ui.item("card:" + a).center());
  w.ui.frames(6, d);
  EXPECT_EQ(asked(), before + 1);
  // A change refreshes the copy; the next hover asks again.
  w.ui.click("+ AI Step", d);
  ASSERT_EQ(w.p().nodes.size(), 3u);
  w.ui.move_mouse(w.ui.item("card:" + a).center());
  w.ui.frames(4, d);
  EXPECT_EQ(asked(), before + 2);
}

TEST(WorkspaceManagers, ALocalServerApprovedOnTheProvidersPageReachesTheOpenProjectsHub) {
  Workspace w;
  auto d = w.drawer();
  auto approved_in_hub = [&] {
    for (const auto& row : w.p().hub.list_providers())
      if (row.at("id") == "comfyui-local") return row.at("configured").get<bool>();
    ADD_FAILURE() << "no comfyui-local row";
    return false;
  };
  ASSERT_FALSE(approved_in_hub());
  w.app->manager_window = ov_app::kManagerProviders;
  w.ui.frames(2, d);
  const std::string toggle = "Approve local/LAN server ($0 cost \xC2\xB7 R65)";
  w.ui.click(toggle, d);
  EXPECT_TRUE(w.app->providers->is_local_approved("comfyui-local"));
  EXPECT_TRUE(approved_in_hub());
  // Withdrawn in both as well.
  w.ui.click(toggle, d);
  EXPECT_FALSE(w.app->providers->is_local_approved("comfyui-local"));
  EXPECT_FALSE(approved_in_hub());
}

// The Curves tab on a real hub and a temporary project, driven through the UI test driver:
// dragging camera keys, when the scene is saved, the keys' order, and an agent's change of the
// scene landing in the middle of a drag.
#include <gtest/gtest.h>
#include <imgui.h>

#include "ov/app/app.hpp"
#include "ov/app/frame_logic.hpp"
#include "ov/app/previs/curves_view.hpp"
#include "ov/app/test_seams.hpp"
#include "ov/project/engine.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/ui/test_driver.hpp"

namespace fs = std::filesystem;
using ov_3d::scene::CameraKey;
using ov_3d::scene::Scene3D;
using ov_app::OrvaneApp;
using ov_testing::TempDir;

namespace {

struct CurvesWorkspace {
  TempDir dir;
  ov_app::ui_test::Driver ui{{.host_window = false}};
  ov_app::TestSeams fakes = ov_app::TestSeams::make();
  std::unique_ptr<OrvaneApp> app;

  CurvesWorkspace() {
    ov_app::AppOptions o;
    o.config_path = dir / "config.json";
    o.gpu = false;
    app = OrvaneApp::create(fakes.seams, o);
    app->config.sign_in_supabase_session("director@example.com", std::nullopt, "token", std::nullopt, true);
    const fs::path root = dir / "film";
    EXPECT_TRUE(ov_core::ProjectEngine::init(root, "Night Drive", std::nullopt));
    app->open_project_folder(root);
    EXPECT_TRUE(app->project_open()) << app->status.value_or("");
    app->lower_view = ov_app::kLowerCurves;
    ui.frames(2, draw);
  }
  ov_mcp::hub::MultiAgentHub& hub() { return app->project->hub; }
  std::vector<CameraKey> keys() const { return app->scene.camera.agent_keys; }
  ImVec2 key_centre(size_t n) { return ui.item("curve_key_" + std::to_string(n)).center(); }
  // The plot's height in points: the value axis spans it.
  float plot_height() {
    const auto plot = ui.item("curves_plot");
    return (plot.max.y - 18.0f) - (plot.min.y + 14.0f);
  }
  float plot_width() {
    const auto plot = ui.item("curves_plot");
    return (plot.max.x - 16.0f) - (plot.min.x + 28.0f);
  }
  std::function<void()> draw = [this] { app->ui_frame(); };
};

ImVec2 plus(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }

}  // namespace

TEST(CurvesTab, TouchingAKeyLeavesItAndADragMovesItByThePointersMovementAndSavesOnce) {
  CurvesWorkspace w;
  const auto before = w.keys();
  const uint64_t version = w.hub().scene_3d_version();
  // A press off the diamond's centre and a release without moving: nothing changes.
  const ImVec2 off_centre = plus(w.key_centre(1), ImVec2(5.0f, 4.0f));
  w.ui.click_at(off_centre, w.draw);
  EXPECT_EQ(w.keys(), before);
  EXPECT_EQ(w.hub().scene_3d_version(), version);

  // Up by a fifth of the plot in eight steps: the height rises by a fifth of 4.2 m, the time
  // stays, and the scene is saved once, when the drag ends.
  const float dy = w.plot_height() / 5.0f;
  w.ui.drag_between(off_centre, plus(off_centre, ImVec2(0.0f, -dy)), w.draw, 8);
  const auto after = w.keys();
  ASSERT_EQ(after.size(), 3u);
  // The toolkit keeps whole-point pointer positions: within a point's worth of height.
  EXPECT_NEAR(after[1].position.y, before[1].position.y + 4.2f / 5.0f, 4.2f / w.plot_height());
  EXPECT_EQ(after[1].time_secs, before[1].time_secs);
  EXPECT_EQ(after[1].focal_length_mm, before[1].focal_length_mm);
  EXPECT_EQ(after[1].target, before[1].target);
  EXPECT_EQ(after[1].easing, before[1].easing);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[2], before[2]);
  EXPECT_EQ(w.hub().scene_3d_version(), version + 1);
  EXPECT_EQ(w.hub().scene_3d_snapshot(), w.app->scene);
  EXPECT_EQ(w.app->project->scene_version, w.hub().scene_3d_version());
  EXPECT_FALSE(w.app->status.has_value()) << *w.app->status;
}

TEST(CurvesTab, AKeyDraggedPastItsNeighbourTakesItsPlaceAndTheDragStaysWithIt) {
  CurvesWorkspace w;
  const auto before = w.keys();  // at 0, 4 and 8 s
  const float per_second = w.plot_width() / 10.0f;
  // The first key to 6 s, past the one at 4 s, then on towards 9 s (past 8 s as well) and
  // back to 7 s: it keeps following the pointer while the list re-sorts under it.
  const ImVec2 from = w.key_centre(0);
  w.ui.drag_between(from, plus(from, ImVec2(9.0f * per_second, 0.0f)), w.draw, 6);
  w.ui.frames(1, w.draw);
  auto k = w.keys();
  ASSERT_EQ(k.size(), 3u);
  EXPECT_EQ(k[0], before[1]);
  EXPECT_EQ(k[1], before[2]);
  const float point = 10.0f / w.plot_width();  // a whole point's worth of time
  EXPECT_NEAR(k[2].time_secs, 9.0f, point);
  EXPECT_EQ(k[2].position.x, before[0].position.x);

  const ImVec2 again = w.key_centre(2);
  w.ui.drag_between(again, plus(again, ImVec2(-2.0f * per_second, 0.0f)), w.draw, 4);
  k = w.keys();
  EXPECT_EQ(k[0], before[1]);
  EXPECT_NEAR(k[1].time_secs, 7.0f, 2.0f * point);
  EXPECT_EQ(k[1].position.x, before[0].position.x);
  EXPECT_EQ(k[2], before[2]);
  for (size_t i = 0; i + 1 < k.size(); ++i) EXPECT_LE(k[i].time_secs, k[i + 1].time_secs);
  EXPECT_EQ(w.hub().scene_3d_snapshot().camera.agent_keys, k);
}

TEST(CurvesTab, DragsClampToThePlotAndTheChannelSwitchChangesNoScene) {
  CurvesWorkspace w;
  const auto before = w.app->scene;
  w.ui.click("Focal Length (mm)", w.draw);
  EXPECT_EQ(w.app->curve_channel, ov_app::curves_view::kChannelFocal);
  EXPECT_EQ(w.app->scene, before);
  // Far above and far right of the plot: 135 mm at 10 s, the height untouched.
  const ImVec2 from = w.key_centre(1);
  w.ui.drag_between(from, plus(from, ImVec2(2000.0f, -2000.0f)), w.draw, 4);
  auto k = w.keys();
  EXPECT_EQ(k[2].focal_length_mm, 135.0f);
  EXPECT_EQ(k[2].time_secs, 10.0f);
  EXPECT_EQ(k[2].position, before.camera.agent_keys[1].position);
  // Far below: the low end.
  const ImVec2 low = w.key_centre(0);
  w.ui.drag_between(low, plus(low, ImVec2(0.0f, 2000.0f)), w.draw, 4);
  EXPECT_EQ(w.keys()[0].focal_length_mm, 18.0f);
}

TEST(CurvesTab, AnAgentsSpatialCommandDuringADragIsKept) {
  CurvesWorkspace w;
  auto agent = w.hub();
  const uint64_t version = agent.scene_3d_version();
  int frame = 0;
  // The agent frames Mara in the middle of the drag, after the key has moved in the app's copy.
  auto draw = [&] {
    if (++frame == 5) {
      EXPECT_TRUE(agent.scene_3d_spatial_command(
          "frame_subject", ov_core::json::Value{{"subject_id", "obj_mara"}, {"time_secs", 2.0}}));
    }
    w.app->ui_frame();
  };
  const ImVec2 from = w.key_centre(1);
  w.ui.drag_between(from, plus(from, ImVec2(0.0f, -40.0f)), draw, 8);
  w.ui.frames(1, draw);
  const Scene3D agents = agent.scene_3d_snapshot();
  ASSERT_EQ(agents.camera.agent_keys.size(), 1u);
  EXPECT_EQ(agents.camera.agent_keys[0].time_secs, 2.0f);
  EXPECT_EQ(agent.scene_3d_version(), version + 1);  // the agent's save only
  EXPECT_EQ(w.app->scene, agents);
  EXPECT_EQ(w.app->project->scene_version, version + 1);
  EXPECT_NE(w.app->status.value_or("").find("changed in the project during the drag"), std::string::npos)
      << w.app->status.value_or("<none>");
}

TEST(CurvesView, SettlingAKeyMovesItPastEveryNeighbourItPassed) {
  auto key = [](float t) {
    CameraKey k;
    k.time_secs = t;
    return k;
  };
  struct Case {
    std::vector<float> times;
    size_t index;
    std::vector<float> expected;
    size_t expected_index;
  };
  const Case cases[] = {
      {{5, 1, 2, 3}, 0, {1, 2, 3, 5}, 3},
      {{1, 2, 3, 0}, 3, {0, 1, 2, 3}, 0},
      {{1, 2, 2.5, 3}, 1, {1, 2, 2.5, 3}, 1},
      {{1, 2, 2, 3}, 2, {1, 2, 2, 3}, 2},  // an equal time is not passed
      {{4}, 0, {4}, 0},
  };
  for (const auto& c : cases) {
    std::vector<CameraKey> keys;
    for (float t : c.times) keys.push_back(key(t));
    const size_t at = ov_app::curves_view::settle_key(keys, c.index);
    EXPECT_EQ(at, c.expected_index);
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i].time_secs, c.expected[i]) << i;
  }
}

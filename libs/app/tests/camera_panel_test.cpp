// The 3D camera panel in the workspace's right panel, on a real hub: lights that share a name
// stay apart, and a slider drag keeps an agent's change that lands in its middle.
#include <fstream>

#include <gtest/gtest.h>
#include <imgui.h>

#include "ov/app/app.hpp"
#include "ov/app/test_seams.hpp"
#include "ov/project/engine.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/ui/test_driver.hpp"
#include "panel_fixture.hpp"

using ov_app::testing::PanelWorkspace;

TEST(CameraPanel, TwoLightsWithOneNameEachKeepTheirOwnSlider) {
  PanelWorkspace w;
  w.app->viewer_show_3d = true;
  auto& lights = w.app->scene.lights;
  ASSERT_GE(lights.size(), 2u);
  lights[1].name = lights[0].name;
  const float first = lights[0].intensity;
  auto d = w.drawer();
  w.ui.frames(2, d);
  ASSERT_EQ(w.ui.recorded().count(lights[0].name), 2u);
  w.ui.drag(lights[0].name, {0.5f, 0.5f}, {0.9f, 0.5f}, d, 4, 1);
  EXPECT_EQ(w.app->scene.lights[0].intensity, first);
  EXPECT_GT(w.app->scene.lights[1].intensity, 4.0f);
  EXPECT_EQ(w.p().hub.scene_3d_snapshot().lights, w.app->scene.lights);
}

TEST(CameraPanel, AnAgentsChangeDuringASliderDragIsKeptAndTheDragSavesOnTopOfIt) {
  PanelWorkspace w;
  w.app->viewer_show_3d = true;
  auto d = w.drawer();
  w.ui.frames(2, d);
  auto agent = w.p().hub;
  int frame = 0;
  // The agent's command lands after the press, while the slider is held.
  auto draw = [&] {
    w.app->ui_frame();
    if (++frame == 2) {
      EXPECT_TRUE(agent.scene_3d_spatial_command(
          "frame_subject", ov_core::json::Value{{"subject_id", "obj_mara"}, {"time_secs", 3.0}}));
    }
  };
  const float f_stop = w.app->scene.camera.f_stop;
  w.ui.drag("Aperture (f-stop)", {0.5f, 0.5f}, {0.9f, 0.5f}, draw, 4);
  const auto hub_scene = agent.scene_3d_snapshot();
  ASSERT_EQ(hub_scene.camera.agent_keys.size(), 1u);
  EXPECT_EQ(hub_scene.camera.agent_keys[0].time_secs, 3.0f);
  EXPECT_GT(hub_scene.camera.f_stop, f_stop);
  EXPECT_EQ(w.app->scene, hub_scene);
  EXPECT_EQ(w.p().scene_version, agent.scene_3d_version());
}

// The viewer's live 3D view: its picture rendered only when its key changes; in the workspace on
// a real hub, the orbit gestures by tool, the lens buttons' saves (one version each), a refused
// stale save, and an agent's change landing during an orbit drag.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "ov/app/app.hpp"
#include "ov/app/previs/view3d.hpp"
#include "ov/app/screens.hpp"
#include "ov/app/viewer/live3d.hpp"
#include "ov/app/viewer/viewer.hpp"
#include "ov/ui/keys.hpp"
#include "ov/ui/texture_store.hpp"
#include "panel_fixture.hpp"

using ov_3d::scene::RenderPassMode;
using ov_3d::scene::Scene3D;
using ov_app::testing::PanelWorkspace;
namespace viewer = ov_app::viewer;

namespace {

// A renderer that counts its calls and remembers what it was asked for.
struct FakeRender {
  // Counted before the failure check, so a render that fails counts too; that is how the test
  // tells a retry from a call that was skipped.
  int calls = 0;
  bool fail = false;
  RenderPassMode pass{};
  std::optional<ov_3d::renderer::CameraOverride> eye;
  float secs = -1.0f;
  viewer::SceneRender fn() {
    // The function holds a pointer to this object, so the FakeRender has to outlive each Live3D
    // that carries it. In return, flipping fail later changes a function already handed out.
    return [this](const Scene3D&, RenderPassMode p, const std::optional<ov_3d::renderer::CameraOverride>& e,
                  float t) -> std::optional<std::vector<uint8_t>> {
      ++calls;
      pass = p;
      eye = e;
      secs = t;
      if (fail) return std::nullopt;
      // Four bytes a pixel; the width is widened to size_t first so the product is not computed in
      // a narrower type.
      return std::vector<uint8_t>(std::size_t{viewer::k3dWidth} * viewer::k3dHeight * 4, 90);
    };
  }
};

}  // namespace

TEST(Live3dPicture, RendersOnlyWhenTheKeyChangesAndRetriesAFailedRender) {
  Scene3D scene = Scene3D::demo_night_drive();
  FakeRender r;
  ov_app::ui::MemoryTextureStore textures;
  viewer::ViewerState state;
  viewer::Live3D live;
  live.scene = &scene;
  live.render = r.fn();
  live.pass = RenderPassMode::Clay;

  // A failed render must leave the key empty. Were the key recorded anyway, the next call with the
  // same inputs would count as unchanged and the picture would never appear.
  r.fail = true;
  EXPECT_FALSE(viewer::update_live_picture(state, &textures, live, 1.0f));
  EXPECT_TRUE(state.texture_key.empty());
  EXPECT_EQ(textures.upload_count(), 0u);
  r.fail = false;
  EXPECT_TRUE(viewer::update_live_picture(state, &textures, live, 1.0f));
  // One failed call and one that succeeded, both made with the same scene, pass and time.
  EXPECT_EQ(r.calls, 2);
  EXPECT_EQ(r.pass, RenderPassMode::Clay);
  EXPECT_FALSE(r.eye);  // the shot camera
  EXPECT_EQ(state.frame_width, viewer::k3dWidth);
  EXPECT_EQ(state.last_frame.rgba->size(), std::size_t{viewer::k3dWidth} * viewer::k3dHeight * 4);
  ASSERT_NE(textures.pixels(viewer::kViewerTexture), nullptr);

  // Nothing the key names changed: no render, no upload.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(viewer::update_live_picture(state, &textures, live, 1.0f));
  EXPECT_EQ(r.calls, 2);
  EXPECT_EQ(textures.upload_count(), 1u);

  // The orbit: rendered through its eye.
  live.orbit_view = true;
  EXPECT_TRUE(viewer::update_live_picture(state, &textures, live, 1.0f));
  ASSERT_TRUE(r.eye);
  EXPECT_EQ(r.eye->first.x, ov_app::view3d::orbit_camera(live.orbit).first.x);
  // The playhead and a lens change each render once more.
  EXPECT_TRUE(viewer::update_live_picture(state, &textures, live, 1.5f));
  // Live3D points at this scene, so editing it in place is enough for the next update to see a
  // different lens.
  scene.camera.f_stop = 8.0f;
  EXPECT_TRUE(viewer::update_live_picture(state, &textures, live, 1.5f));
  // Two calls from before, then one each for the orbit, the playhead and the f-stop. The uploads
  // are one fewer because the failed render uploaded nothing.
  EXPECT_EQ(r.calls, 5);
  EXPECT_EQ(textures.upload_count(), 4u);
  // Each upload goes to the same texture name and replaces the one before, so four uploads leave
  // one texture.
  EXPECT_EQ(textures.size(), 1u);

  // No renderer: the picture stays as it is.
  live.render = {};
  // With the key cleared a render would be due, so the false below comes from the empty render
  // function and not from an unchanged key.
  state.texture_key.clear();
  EXPECT_FALSE(viewer::update_live_picture(state, &textures, live, 1.5f));
  EXPECT_EQ(textures.upload_count(), 4u);
}

TEST(Live3dPicture, RenderModeCodesNameThePasses) {
  EXPECT_EQ(viewer::render_pass_of(0), RenderPassMode::PbrBeauty);
  EXPECT_EQ(viewer::render_pass_of(1), RenderPassMode::Clay);
  EXPECT_EQ(viewer::render_pass_of(4), RenderPassMode::Blueprint);
  // A code that names no pass falls back to the same pass as code 0.
  EXPECT_EQ(viewer::render_pass_of(9), RenderPassMode::PbrBeauty);
  Scene3D scene = Scene3D::demo_night_drive();
  scene.camera.director_focal_override_mm = 85.0f;
  EXPECT_EQ(ov_app::view3d::rail_signature(scene, RenderPassMode::Depth), "Depth|85.00|2.20,1.15");
}

namespace {

// The workspace with the 3D view shown, drawn whole once to lay it out (the first showing marks
// the scene seen, which is one save).
struct Live3dWorkspace : PanelWorkspace {
  Live3dWorkspace() {
    app->viewer_show_3d = true;
    auto d = drawer();
    ui.frames(2, d);
  }
};

}  // namespace

TEST(Live3dWorkspace, ASelectDragOrbitsAndTheDrawingToolsDoNot) {
  struct Case {
    uint8_t tool;
    bool orbits;
  };
  // Each tool gets a workspace of its own, so an orbit started under one tool cannot carry over
  // into the next case.
  for (const Case c : {Case{0, true}, Case{1, false}, Case{2, false}, Case{3, true}, Case{4, true}}) {
    SCOPED_TRACE(static_cast<int>(c.tool));
    Live3dWorkspace w;
    w.app->viewer_tool = c.tool;
    auto d = w.drawer();
    w.ui.frame(d);
    const auto area = w.ui.item("viewer_picture");
    const float yaw = w.app->orbit_yaw;
    w.ui.drag("viewer_picture", {0.3f, 0.5f}, {0.6f, 0.5f}, d);
    EXPECT_EQ(w.app->orbit_view, c.orbits);
    if (c.orbits) {
      // The drag covers 0.3 of the picture's width and each point turns the yaw by 0.008, against
      // the drag's direction: on a picture 500 points wide, 150 points lower the yaw by 1.2. The
      // tolerance of 0.004 is half a point's turn.
      EXPECT_NEAR(w.app->orbit_yaw, yaw - 0.3f * area.width() * 0.008f, 0.004f);  // within half a point
      // Both ends of the drag are at half height, so the pitch has to keep its starting value.
      EXPECT_FLOAT_EQ(w.app->orbit_pitch, 0.28f);
    } else {
      EXPECT_EQ(w.app->orbit_yaw, yaw);
    }
  }
}

TEST(Live3dWorkspace, TheWheelZoomsByWholeNotchesWithinItsLimitsAndIgnoresNoise) {
  Live3dWorkspace w;
  auto d = w.drawer();
  // The pointer is put over the picture and a frame drawn before the first scroll, so the wheel
  // turns with the picture under the mouse.
  w.ui.move_mouse(w.ui.item("viewer_picture").center());
  w.ui.frame(d);
  // A thousandth of a notch must neither switch to the orbit camera nor move it.
  w.ui.scroll(0.001f, d);
  EXPECT_FALSE(w.app->orbit_view);
  EXPECT_FLOAT_EQ(w.app->orbit_distance, 7.5f);
  w.ui.scroll(1.0f, d);  // one notch in
  EXPECT_TRUE(w.app->orbit_view);
  EXPECT_NEAR(w.app->orbit_distance, 7.5f - ov_app::ui::kWheelPointsPerNotch * 0.02f, 1e-5);
  // The notch in left the distance at 6.5; 25 notches out would make it 31.5, so it stops at the
  // far limit of 28.
  for (int i = 0; i < 25; ++i) w.ui.scroll(-1.0f, d);  // a metre a notch
  EXPECT_FLOAT_EQ(w.app->orbit_distance, 28.0f);
}

TEST(Live3dWorkspace, HeaderButtonsSwitchPassAndCameraAndTheGateButtonsItsAspect) {
  Live3dWorkspace w;
  auto d = w.drawer();
  // A planted key makes the clearing visible: a new pass has to empty it, and an empty key is what
  // makes the next update render again.
  w.app->viewer.texture_key = "old";
  w.ui.click("Clay", d);
  EXPECT_EQ(w.app->render_mode_3d, 1);
  EXPECT_TRUE(w.app->viewer.texture_key.empty());
  w.ui.click("Free Orbit", d);
  EXPECT_TRUE(w.app->orbit_view);
  w.ui.click("Shot Cam", d);
  EXPECT_FALSE(w.app->orbit_view);
  const uint64_t version = w.p().hub.scene_3d_version();
  w.ui.click("16:9", d);
  // The gate keeps 16:9 as the rounded 1.78, not 1.7777.
  EXPECT_FLOAT_EQ(w.app->guide_aspect, 1.78f);
  EXPECT_EQ(w.p().hub.scene_3d_version(), version);  // the gate is no scene change
  // The 3D view's pill reads the lens.
  EXPECT_TRUE(w.ui.find(ov_app::view3d::lens_pill_text(w.app->scene.camera, 0.0f)));
}

TEST(Live3dWorkspace, ShowingThe3dViewMarksTheSceneSeenOnce) {
  PanelWorkspace w;
  auto d = w.drawer();
  w.ui.frames(2, d);
  const uint64_t before = w.p().hub.scene_3d_version();
  EXPECT_FALSE(w.p().hub.scene_3d_snapshot().previs_seen);
  w.app->viewer_show_3d = true;
  // Several frames are drawn because a save on each of them would raise the version by more than
  // the single step expected below.
  w.ui.frames(4, d);
  EXPECT_TRUE(w.p().hub.scene_3d_snapshot().previs_seen);
  EXPECT_EQ(w.p().hub.scene_3d_version(), before + 1);
}

TEST(Live3dWorkspace, EachTStopAndFocalClickSavesTheSceneOnceThroughTheHub) {
  Live3dWorkspace w;
  auto d = w.drawer();
  auto& hub = w.p().hub;
  // Read after the fixture's frames, so the save that marks the scene seen is already counted and
  // each click below adds exactly one.
  const uint64_t v = hub.scene_3d_version();
  w.ui.click("T5.6", d);
  EXPECT_EQ(hub.scene_3d_version(), v + 1) << w.status();
  EXPECT_FLOAT_EQ(hub.scene_3d_snapshot().camera.f_stop, 5.6f);
  // The app's own version has to follow its save; left behind, the next click would be refused as
  // stale.
  EXPECT_EQ(w.p().scene_version, v + 1);
  // The current stop again: saved again.
  w.ui.click("T5.6", d);
  EXPECT_EQ(hub.scene_3d_version(), v + 2);
  w.ui.click("85mm", d);
  EXPECT_EQ(hub.scene_3d_version(), v + 3);
  EXPECT_EQ(hub.scene_3d_snapshot().camera.director_focal_override_mm, 85.0f);
  // The whole scene is compared, so a save that changed the hub's copy but not the app's, or the
  // reverse, would show here.
  EXPECT_EQ(w.app->scene, hub.scene_3d_snapshot());
  EXPECT_FALSE(w.app->status.has_value()) << w.status();
}

TEST(Live3dWorkspace, AStaleSaveIsRefusedAndTheAppTakesTheProjectsSceneAndSaysSo) {
  Live3dWorkspace w;
  // A copy of the hub object that still works on the same project scene, so it can play a second
  // client beside the app.
  auto agent = w.p().hub;
  // The viewer host alone, so no frame-loop sync runs between the agent's change and the click:
  // the app's copy is the one read before it.
  auto host = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1000, 700));
    ImGui::Begin("##host", nullptr, ImGuiWindowFlags_NoDecoration);
    // These commands are dropped when the frame ends, so both the lens click's save attempt and
    // its refusal have to happen while the host is drawn.
    std::vector<ov_app::Command> commands;
    ov_app::draw_viewer_host(*w.app, ImVec2(1000, 680), commands);
    ImGui::End();
  };
  w.ui.frames(2, host);
  ASSERT_TRUE(agent.scene_3d_spatial_command("frame_subject",
                                             ov_core::json::Value{{"subject_id", "obj_mara"}, {"time_secs", 3.0}}));
  const uint64_t agents_version = agent.scene_3d_version();
  w.app->viewer.texture_key = "old";
  w.ui.click("T8.0", host);
  EXPECT_EQ(agent.scene_3d_version(), agents_version);  // nothing written over the agent's scene
  const auto hub_scene = agent.scene_3d_snapshot();
  // The agent's camera key is still there and the stop is not the clicked one: the refused save
  // wrote neither a whole scene nor its one field.
  EXPECT_EQ(hub_scene.camera.agent_keys.size(), 1u);
  EXPECT_NE(hub_scene.camera.f_stop, 8.0f);
  EXPECT_EQ(w.app->scene, hub_scene);
  EXPECT_EQ(w.p().scene_version, agents_version);
  // The app now holds another scene than the one last drawn, so the planted key must be gone for
  // the picture to be rendered again.
  EXPECT_TRUE(w.app->viewer.texture_key.empty());
  EXPECT_NE(w.status().find("changed in the project since it was read"), std::string::npos) << w.status();
}

TEST(Live3dWorkspace, AnAgentsSpatialCommandDuringAnOrbitDragIsKeptAndALaterStopSavesOnTopOfIt) {
  Live3dWorkspace w;
  auto agent = w.p().hub;
  int frame = 0;
  auto draw = [&] {
    w.app->ui_frame();
    // The third frame falls inside the drag. The counter runs on through the later click, so the
    // command is sent only once.
    if (++frame == 3) {
      EXPECT_TRUE(agent.scene_3d_spatial_command(
          "frame_subject", ov_core::json::Value{{"subject_id", "obj_mara"}, {"time_secs", 2.0}}));
    }
  };
  w.ui.drag("viewer_picture", {0.3f, 0.4f}, {0.5f, 0.6f}, draw, 6);
  EXPECT_TRUE(w.app->orbit_view);
  // Orbiting changes the app's view and not the scene, so the drag has nothing to write over the
  // agent's key.
  ASSERT_EQ(w.app->scene.camera.agent_keys.size(), 1u);
  EXPECT_EQ(w.app->scene, agent.scene_3d_snapshot());
  // Unlike the stale save above, whole frames ran after the agent's change and brought the app up
  // to date, so this click is accepted and keeps the agent's key.
  w.ui.click("T4.0", draw);
  const auto hub_scene = agent.scene_3d_snapshot();
  ASSERT_EQ(hub_scene.camera.agent_keys.size(), 1u);
  EXPECT_EQ(hub_scene.camera.agent_keys[0].time_secs, 2.0f);
  EXPECT_FLOAT_EQ(hub_scene.camera.f_stop, 4.0f);
  EXPECT_EQ(w.p().scene_version, agent.scene_3d_version());
  EXPECT_FALSE(w.app->status.has_value()) << w.status();
}

TEST(Live3dWorkspace, TheSharedRendererDrawsTheViewOnceWhilePausedAndAgainForANewPass) {
  ov_app::testing::PanelWorkspace w(ov_app::testing::PanelWorkspace::Gpu::On);
  auto& app = w.app;
  auto& ui = w.ui;
  auto& fakes = w.fakes;
  if (!app->renderer_3d) GTEST_SKIP() << "no GPU device: " << app->gpu_unavailable.value_or("");
  ASSERT_TRUE(app->project_open());
  app->viewer_show_3d = true;
  auto d = [&] { app->ui_frame(); };
  ui.frames(4, d);
  // Four frames but one upload: with the playhead at rest the key stays the same after the first
  // picture.
  EXPECT_EQ(fakes.textures->upload_count(), 1u);
  EXPECT_EQ(app->viewer.frame_width, ov_app::viewer::k3dWidth);
  const auto* pixels = fakes.textures->pixels(ov_app::viewer::kViewerTexture);
  ASSERT_NE(pixels, nullptr);
  // A copy, because the next upload under this name replaces the pixels the pointer leads to.
  const std::vector<uint8_t> beauty = *pixels;
  EXPECT_EQ(beauty.size(), std::size_t{ov_app::viewer::k3dWidth} * ov_app::viewer::k3dHeight * 4);
  EXPECT_TRUE(ui.find("viewer_image"));

  ui.click("Clay", d);
  ui.frames(2, d);
  // The click draws frames of its own and two more follow, yet the new pass costs a single upload.
  EXPECT_EQ(fakes.textures->upload_count(), 2u);
  EXPECT_NE(*fakes.textures->pixels(ov_app::viewer::kViewerTexture), beauty);
}

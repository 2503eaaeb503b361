// The live 3D view's pure parts: the orbit camera and its limits, the camera gate, the lens
// read-out and the render key.
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ov/app/previs/view3d.hpp"

using namespace ov_app::view3d;
using ov_3d::scene::RenderPassMode;
using ov_3d::scene::Scene3D;

TEST(View3dOrbit, EyeCirclesTheTargetAtTheDistanceAndHeight) {
  // Yaw 0 puts the eye straight out on +z. At pitch 0 its height is the fixed 0.8 alone, a little
  // below the target's 1.0.
  const auto [eye, target] = orbit_camera(Orbit{0.0f, 0.0f, 5.0f});
  EXPECT_NEAR(eye.x, 0.0f, 1e-6);
  EXPECT_NEAR(eye.y, 0.8f, 1e-6);
  EXPECT_NEAR(eye.z, 5.0f, 1e-6);
  EXPECT_EQ(target.y, 1.0f);
  // A quarter turn moves the eye onto +x. Pitch 0.5 shortens the level radius to 10 x cos 0.5,
  // about 8.78, and lifts the eye to about 5.59.
  const auto [eye2, _] = orbit_camera(Orbit{static_cast<float>(M_PI / 2), 0.5f, 10.0f});
  EXPECT_NEAR(eye2.x, 10.0f * std::cos(0.5f), 1e-5);
  EXPECT_NEAR(eye2.y, 10.0f * std::sin(0.5f) + 0.8f, 1e-5);
  EXPECT_NEAR(eye2.z, 0.0f, 1e-5);
}

TEST(View3dOrbit, DragAndScrollStayWithinTheirLimits) {
  Orbit o;
  // Ten points sideways take 0.08 off the default yaw of 0.75, while 1000 points down run far past
  // the pitch limit.
  orbit_drag(o, 10.0f, 1000.0f);
  EXPECT_FLOAT_EQ(o.yaw, 0.75f - 0.08f);
  EXPECT_EQ(o.pitch, kPitchMax);
  // The overshoot of the first drag is not kept: if it were, the equal drag back would only return
  // to the starting pitch.
  orbit_drag(o, 0.0f, -1000.0f);
  EXPECT_EQ(o.pitch, kPitchMin);

  struct Case {
    float scroll;
    bool changed;
    float distance;
  };
  // From the default distance of 7.5, a scroll of 0.1 is too small to count, 50 moves the eye by
  // 1.0, and huge scrolls stop at 2.0 and 28.0. NaN must be turned away, since once in the
  // distance it would spread to every later sum.
  const Case cases[] = {{0.1f, false, 7.5f}, {-0.1f, false, 7.5f}, {50.0f, true, 6.5f},
                        {-50.0f, true, 8.5f}, {10000.0f, true, 2.0f}, {-10000.0f, true, 28.0f},
                        {std::numeric_limits<float>::quiet_NaN(), false, 7.5f}};
  for (const auto& c : cases) {
    Orbit z;
    EXPECT_EQ(orbit_scroll(z, c.scroll), c.changed) << c.scroll;
    EXPECT_FLOAT_EQ(z.distance, c.distance) << c.scroll;
  }
}

TEST(View3dGate, WideGatesLetterboxAndNarrowOnesDoNot) {
  const ImVec2 pmin(0, 0), pmax(1280, 720);
  // 1.78 is just wider than 1280 x 720 (1.777...): thin bars.
  Gate g = camera_gate(pmin, pmax, 1.78f);
  EXPECT_TRUE(g.bars);
  EXPECT_FLOAT_EQ(g.max.x - g.min.x, 1280.0f);
  EXPECT_NEAR(g.max.y - g.min.y, 1280.0f / 1.78f, 1e-3);
  // The spare height is shared equally: 720 - 719.1 leaves a bar of about 0.45 at the top.
  EXPECT_NEAR(g.min.y, (720.0f - 1280.0f / 1.78f) / 2, 1e-3);
  g = camera_gate(pmin, pmax, 2.39f);
  EXPECT_TRUE(g.bars);
  EXPECT_NEAR(g.max.y - g.min.y, 1280.0f / 2.39f, 1e-2);
  // Narrower than the picture: full height, no bars.
  g = camera_gate(pmin, pmax, 1.5f);
  EXPECT_FALSE(g.bars);
  EXPECT_FLOAT_EQ(g.max.y - g.min.y, 720.0f);
  // 720 x 1.5 = 1080 wide, centred, so (1280 - 1080) / 2 = 100 is left on each side.
  EXPECT_FLOAT_EQ(g.max.x - g.min.x, 1080.0f);
  EXPECT_FLOAT_EQ(g.min.x, 100.0f);
  // The ratio is cut to two decimals, and never below 0.01.
  EXPECT_EQ(camera_gate(pmin, pmax, 2.399f).max.y, camera_gate(pmin, pmax, 2.39f).max.y);
  // A ratio of 0 is raised to 0.01, which keeps a gate 720 x 0.01 = 7.2 wide instead of an empty
  // one.
  EXPECT_NEAR(camera_gate(pmin, pmax, 0.0f).max.x - camera_gate(pmin, pmax, 0.0f).min.x, 7.2f, 1e-3);
}

TEST(View3dLens, PillReadsTheEvaluatedLensAndTheKeyNamesWhatTheRenderUses) {
  Scene3D scene = Scene3D::demo_night_drive();
  scene.camera.director_focal_override_mm = 85.0f;
  scene.camera.f_stop = 2.8f;
  const std::string pill = lens_pill_text(scene.camera, 1.0f);
  // Evaluated at the pill's own time, because the expected focus and field of view are taken from
  // this lens.
  const auto lens = scene.camera.evaluate(1.0f).lens;
  EXPECT_EQ(pill, fmt::format("CAM A  ·  85mm  ·  T2.8  ·  {:.0f}°  ·  FOCUS {:.1f}m  ·  FOV {:.1f}°",
                              scene.camera.shutter_angle_deg, lens.focus_distance_m, lens.horizontal_fov_deg()));

  const Orbit o;
  const std::string key = live_view_key(scene, 1.25f, RenderPassMode::Clay, true, o);
  // Finding the text at position 0 tests the prefix only; what follows the last bar is left open.
  EXPECT_EQ(key.rfind("3d|1.250|Clay|true|0.750|0.280|7.500|2.80|85.00|0.00,0.00,0.00|", 0), 0u) << key;
  // Each lens change and each light's intensity changes the key.
  Scene3D brighter = scene;
  // The last light is the one changed, so a key built from the first light alone would fail.
  brighter.lights.back().intensity += 0.5f;
  EXPECT_NE(live_view_key(brighter, 1.25f, RenderPassMode::Clay, true, o), key);
  EXPECT_NE(live_view_key(scene, 1.25f, RenderPassMode::Depth, true, o), key);
  EXPECT_NE(live_view_key(scene, 1.25f, RenderPassMode::Clay, false, o), key);
}

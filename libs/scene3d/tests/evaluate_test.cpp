/*
 * Pins the rules by which evaluate and evaluate_pose turn a time into a pose: which key or pair of
 * keys is used, how easing weighs them, and how the director layer goes on top. The object tests
 * cover key choice in detail through the x position; the camera tests then show that position,
 * target and focal length move by one shared weight. The last test runs the demo scene's own keys
 * through the same rules.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ov/scene3d/scene.hpp"

using namespace ov_3d::scene;
using ov_3d::math::Vec3;

namespace {

// Every ordered comparison with it is false, so the bracketing test in find_span fails for such a
// time or key.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

TransformKey tkey(float t, float x, Easing e, float rot = 0.0f) { return TransformKey{t, {x, 0.5f, 0.0f}, rot, e}; }

// The base pose is unlike the keys used here, so a result taken from the base instead of the keys
// would stand out as -7 or -70.
SceneObject object_with(std::vector<TransformKey> keys) {
  SceneObject o;
  o.id = "o";
  o.base_position = {-7, -7, -7};
  o.base_rot_y_deg = -70;
  o.agent_keys = std::move(keys);
  return o;
}

// The target's x is one more than the position's, so mixing up the two would show.
CameraKey ckey(float t, float x, float focal, Easing e) { return CameraKey{t, {x, 2, 3}, {x + 1, 1, 0}, focal, e}; }

}  // namespace

TEST(ObjectEvaluation, KeySelectionAndEasing) {
  using E = Easing;
  struct Case {
    const char* what;
    std::vector<TransformKey> keys;
    float t;
    float x;
  };
  // The x values trace find_span and ease. For the smoothstep quarter, 0.5 s of 2 s gives u =
  // 0.25, eased to 0.0625 x (3 - 0.5) = 0.15625, so x = 10 x 0.15625 = 1.5625. For the list with
  // times 0, 10, 2 asked at 5, the time is past the last listed key's 2, so that key's 20 is taken
  // before the pair 0 to 10 is looked at.
  const Case cases[] = {
      {"linear midpoint", {tkey(0, 0, E::Linear), tkey(2, 10, E::Linear)}, 1, 5},
      {"linear quarter", {tkey(0, 0, E::Linear), tkey(2, 10, E::Linear)}, 0.5f, 2.5f},
      {"smoothstep midpoint", {tkey(0, 0, E::EaseInOut), tkey(2, 10, E::Linear)}, 1, 5},
      {"smoothstep quarter", {tkey(0, 0, E::EaseInOut), tkey(2, 10, E::Linear)}, 0.5f, 1.5625f},
      {"hold", {tkey(0, 0, E::Hold), tkey(2, 10, E::Linear)}, 1.999f, 0},
      {"later key's easing unused", {tkey(0, 0, E::Linear), tkey(2, 10, E::Hold)}, 0.5f, 2.5f},
      {"later key's easing unused (smooth)", {tkey(0, 0, E::Linear), tkey(2, 10, E::EaseInOut)}, 0.5f, 2.5f},
      {"before the first key", {tkey(1, 3, E::Linear), tkey(2, 10, E::Linear)}, -5, 3},
      {"at the first key", {tkey(1, 3, E::Linear), tkey(2, 10, E::Linear)}, 1, 3},
      {"at the last key", {tkey(0, 0, E::Hold), tkey(2, 10, E::Linear)}, 2, 10},
      {"after the last key", {tkey(0, 0, E::Linear), tkey(2, 10, E::Linear)}, 50, 10},
      {"one key, any time", {tkey(5, 4, E::Linear)}, 100, 4},
      {"one key, NaN", {tkey(5, 4, E::Linear)}, kNaN, 4},
      {"NaN takes the last key", {tkey(0, 0, E::Linear), tkey(2, 10, E::Linear), tkey(4, 20, E::Linear)}, kNaN, 20},
      // At an inner key the stretch that ends there is used with u = 1.
      {"inner key after hold", {tkey(0, 0, E::Hold), tkey(2, 10, E::Hold), tkey(4, 20, E::Linear)}, 2, 0},
      {"inner key after linear", {tkey(0, 0, E::Linear), tkey(2, 10, E::Hold), tkey(4, 20, E::Linear)}, 2, 10},
      {"second stretch", {tkey(0, 0, E::Hold), tkey(2, 10, E::Linear), tkey(4, 20, E::Linear)}, 3, 15},
      {"hold into the last key", {tkey(0, 0, E::Linear), tkey(2, 10, E::Hold), tkey(4, 20, E::Linear)}, 3.99f, 10},
      // Equal times: the stretch counts as 10 microseconds, no division by zero.
      {"equal key times", {tkey(0, 0, E::Linear), tkey(1, 10, E::Linear), tkey(1, 30, E::Linear), tkey(2, 40, E::Linear)},
       1, 10},
      // Out of order: first qualifying pair in list order, else the last key in the list.
      {"unsorted, first pair in list order",
       {tkey(0, 0, E::Linear), tkey(4, 40, E::Linear), tkey(2, 100, E::Linear), tkey(6, 60, E::Linear)}, 3, 30},
      {"unsorted, a later pair", {tkey(0, 0, E::Linear), tkey(1, 10, E::Linear), tkey(5, 50, E::Linear), tkey(2, 20, E::Linear), tkey(6, 60, E::Linear)},
       3, 30},
      {"unsorted, past the last key in the list", {tkey(0, 0, E::Linear), tkey(10, 100, E::Linear), tkey(2, 20, E::Linear)}, 5, 20},
      {"no pair qualifies", {tkey(0, 0, E::Linear), tkey(kNaN, 10, E::Linear), tkey(4, 40, E::Linear)}, 2, 40},
  };
  for (const auto& c : cases) {
    SceneObject o = object_with(c.keys);
    ObjectPose p = o.evaluate_pose(c.t);
    EXPECT_FLOAT_EQ(p.position.x, c.x) << c.what;
    EXPECT_FLOAT_EQ(p.position.y, 0.5f) << c.what;
    EXPECT_TRUE(std::isfinite(p.position.x)) << c.what;
  }
}

TEST(ObjectEvaluation, ZeroLengthStretchDoesNotDivideByZero) {
  // The only bracketing pair is the one of equal times (the key before carries no time), so
  // its stretch counts as 10 microseconds and u = 0 picks its first key.
  SceneObject o = object_with({tkey(0, 0, Easing::Linear), tkey(kNaN, 10, Easing::Linear), tkey(1, 20, Easing::Linear),
                               tkey(1, 30, Easing::Linear), tkey(2, 40, Easing::Linear)});
  ObjectPose p = o.evaluate_pose(1.0f);
  EXPECT_EQ(p.position.x, 20.0f);
  // At 1.5 the equal pair no longer brackets the time, and the stretch from 1 to 2 s gives 30 +
  // (40 - 30) x 0.5 = 35.
  EXPECT_FLOAT_EQ(o.evaluate_pose(1.5f).position.x, 35.0f);
}

TEST(ObjectEvaluation, BaseRotationAndDirectorLayer) {
  SceneObject o = object_with({});
  o.base_position = {1, 2, 3};
  o.base_rot_y_deg = 30;
  o.director_offset = {0.5f, -1, 0};
  o.director_rot_y_offset_deg = 15;
  // With no keys the time plays no part, even a NaN one: the base plus the director layer comes
  // back, 1 + 0.5 in x and 30 + 15 degrees.
  for (float t : {-1.0f, 0.0f, 100.0f, kNaN}) {
    ObjectPose p = o.evaluate_pose(t);
    EXPECT_EQ(p.position, (Vec3{1.5f, 1, 3}));
    EXPECT_EQ(p.rot_y_deg, 45.0f);
  }
  // Rotation is plain degrees: 350 to 10 passes back through 180.
  o.agent_keys = {tkey(0, 0, Easing::Linear, 350), tkey(1, 0, Easing::Linear, 10)};
  o.director_rot_y_offset_deg = 0;
  EXPECT_FLOAT_EQ(o.evaluate_pose(0.5f).rot_y_deg, 180.0f);
  // The director offset applies on top of keys too.
  o.director_offset = {0, 0, 2};
  // Time 5 is past the last key, so that key's (0, 0.5, 0) is used, not the base (1, 2, 3), before
  // the offset is added.
  EXPECT_EQ(o.evaluate_pose(5).position, (Vec3{0, 0.5f, 2}));
}

TEST(CameraEvaluation, DefaultsDirectorLayerAndLens) {
  CinemaCamera cam;
  // The lens values differ from one another, so a field copied into the wrong place would fail
  // below.
  cam.sensor_width_mm = 24.9f;
  cam.f_stop = 1.4f;
  cam.focus_distance_m = 3.3f;
  cam.shutter_angle_deg = 172.8f;
  cam.anamorphic_squeeze = 2.0f;
  cam.distortion_k1 = -0.05f;
  for (float t : {0.0f, 7.0f, kNaN}) {
    CameraPose p = cam.evaluate(t);
    EXPECT_EQ(p.position, (Vec3{0, 1.7f, 5}));
    EXPECT_EQ(p.target, (Vec3{0, 1, 0}));
    EXPECT_EQ(p.lens.focal_length_mm, 50.0f);
    EXPECT_EQ(p.lens.sensor_width_mm, 24.9f);
    EXPECT_EQ(p.lens.f_stop, 1.4f);
    EXPECT_EQ(p.lens.focus_distance_m, 3.3f);
    EXPECT_EQ(p.lens.anamorphic_squeeze, 2.0f);
    EXPECT_EQ(p.lens.distortion_k1, -0.05f);
  }
  cam.director_pos_offset = {1, 0, 0};
  cam.director_target_offset = {0, -0.5f, 0};
  EXPECT_EQ(cam.evaluate(0).position, (Vec3{1, 1.7f, 5}));
  EXPECT_EQ(cam.evaluate(0).target, (Vec3{0, 0.5f, 0}));
}

TEST(CameraEvaluation, KeysInterpolateTogetherAndOverrideReplacesFocal) {
  CinemaCamera cam;
  cam.agent_keys = {ckey(0, 0, 20, Easing::EaseInOut), ckey(2, 10, 60, Easing::Linear)};
  CameraPose p = cam.evaluate(0.5f);
  // 0.5 s of 2 s eases to 0.15625, giving 10 x 0.15625 for x and 20 + 40 x 0.15625 = 26.25 for the
  // focal length.
  EXPECT_FLOAT_EQ(p.position.x, 1.5625f);
  EXPECT_FLOAT_EQ(p.target.x, 2.5625f);  // the same weight: 1 + (11 - 1) x 0.15625
  EXPECT_FLOAT_EQ(p.lens.focal_length_mm, 26.25f);
  EXPECT_EQ(cam.evaluate(-1).lens.focal_length_mm, 20.0f);
  EXPECT_EQ(cam.evaluate(9).lens.focal_length_mm, 60.0f);

  cam.director_focal_override_mm = 85.0f;
  cam.director_pos_offset = {0, 0, 1};
  for (float t : {-1.0f, 0.0f, 0.5f, 2.0f, 9.0f, kNaN}) {
    EXPECT_EQ(cam.evaluate(t).lens.focal_length_mm, 85.0f) << t;
  }
  // Only the focal length is overridden; the position is still the last key's (10, 2, 3) plus the
  // offset.
  EXPECT_EQ(cam.evaluate(2).position, (Vec3{10, 2, 4}));
}

TEST(DemoEvaluation, CameraAndSedanAtTheirKeys) {
  Scene3D s = Scene3D::demo_night_drive();
  struct Case {
    float t;
    Vec3 position;
    Vec3 target;
    float focal;
  };
  const Case cams[] = {{0, {-4.8f, 1.75f, 5.2f}, {0, 1.1f, 0}, 50},
                       {4, {2.2f, 1.55f, 4.4f}, {0.4f, 1.1f, 0}, 50},
                       {8, {4.6f, 2.35f, -3.2f}, {0.2f, 1.2f, 0}, 35}};
  for (const auto& c : cams) {
    // The inner key is reached by interpolation with weight 1, so allow rounding.
    CameraPose p = s.camera.evaluate(c.t);
    EXPECT_FLOAT_EQ(p.position.x, c.position.x) << c.t;
    EXPECT_FLOAT_EQ(p.position.y, c.position.y) << c.t;
    EXPECT_FLOAT_EQ(p.position.z, c.position.z) << c.t;
    EXPECT_FLOAT_EQ(p.target.x, c.target.x) << c.t;
    EXPECT_FLOAT_EQ(p.target.y, c.target.y) << c.t;
    EXPECT_FLOAT_EQ(p.target.z, c.target.z) << c.t;
    // Exact even at the inner key: both ends of the stretch used there have 50 mm, so the mix adds
    // zero.
    EXPECT_EQ(p.lens.focal_length_mm, c.focal) << c.t;
    EXPECT_EQ(p.lens.sensor_width_mm, 36.0f);
    EXPECT_EQ(p.lens.f_stop, 2.8f);
    EXPECT_EQ(p.lens.focus_distance_m, 4.5f);
  }
  const SceneObject& car = s.objects[1];
  EXPECT_EQ(car.evaluate_pose(0).position, (Vec3{-1.8f, 0.675f, -0.4f}));
  EXPECT_EQ(car.evaluate_pose(0).rot_y_deg, 8.0f);
  EXPECT_EQ(car.evaluate_pose(8).position, (Vec3{1.8f, 0.675f, -0.2f}));
  EXPECT_EQ(car.evaluate_pose(8).rot_y_deg, 2.0f);
  // Halfway through, u = 0.5 eases to 0.5, and -1.8 + 3.6 x 0.5 = 0.
  EXPECT_FLOAT_EQ(car.evaluate_pose(4).position.x, 0.0f);
  // The mannequin has no keys, so its base pose holds at any time.
  EXPECT_EQ(s.objects[2].evaluate_pose(3).position, (Vec3{1.6f, 0.86f, 1.4f}));
  EXPECT_EQ(s.objects[2].evaluate_pose(3).rot_y_deg, -25.0f);
}

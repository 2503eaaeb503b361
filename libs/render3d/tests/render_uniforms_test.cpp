// What a render hands the shader: projection, view, exposure, lights; and the read-back pitch.
#include <gtest/gtest.h>

#include <cmath>

#include "ov/render3d/renderer.hpp"

namespace ov_3d::renderer {
namespace {

// Undoes the packing in camera_uniforms, which stores column after column: element 14, for
// example, is column 3, row 2.
Mat4 as_mat4(const std::array<float, 16>& m) {
  Mat4 out;
  for (size_t c = 0; c < 4; ++c)
    for (size_t r = 0; r < 4; ++r) out.cols[c][r] = m[c * 4 + r];
  return out;
}

// Clip coordinates of M x (p, 1).
std::array<float, 4> clip(const Mat4& m, Vec3 p) {
  // The result is not yet divided by w. Callers divide by the fourth value themselves, and for
  // these projections that value is the distance in front of the eye along the view axis.
  std::array<float, 4> out{};
  for (size_t r = 0; r < 4; ++r)
    out[r] = m.cols[0][r] * p.x + m.cols[1][r] * p.y + m.cols[2][r] * p.z + m.cols[3][r];
  return out;
}

float rad_to_deg(float r) { return r * 57.29578f; }

// The demo with only its first `light_count` lights (at most two).
Scene3D lit_scene(size_t light_count) {
  // Shrinking drops lights from the end, so the key stays in slot 0. A larger count would append
  // default-made lights instead of demo ones, hence the limit of two.
  Scene3D s = Scene3D::demo_night_drive();
  s.lights.resize(light_count);
  return s;
}

TEST(RenderProjection, FieldOfViewAndAspect) {
  scene::LensPrescription lens;
  lens.focal_length_mm = 50.0f;
  lens.sensor_width_mm = 36.0f;
  lens.anamorphic_squeeze = 1.0f;
  // Half of the 36 mm sensor over 50 mm is 0.36, and 2 x atan(0.36) is 39.6 degrees. The squeeze
  // of 1 leaves that angle alone.
  const float hfov = lens.horizontal_fov_deg();
  EXPECT_NEAR(hfov, 39.6f, 0.05f);

  const Mat4 square = projection_matrix(1.0f, hfov);
  // The diagonal entries are 1 / tan(half angle), so this inverts them to get the angles back. At
  // aspect 1 both must equal the lens angle.
  EXPECT_NEAR(rad_to_deg(2.0f * std::atan(1.0f / square.cols[1][1])), 39.6f, 0.05f) << "vertical";
  EXPECT_NEAR(rad_to_deg(2.0f * std::atan(1.0f / square.cols[0][0])), 39.6f, 0.05f) << "horizontal";

  const Mat4 wide = projection_matrix(16.0f / 9.0f, hfov);
  const float vfov = rad_to_deg(2.0f * std::atan(1.0f / wide.cols[1][1]));
  // At 16:9 the half-angle tangent shrinks to 0.36 x 9 / 16 = 0.2025, about 22.9 degrees in full.
  // The tangents scale with the aspect, the angles do not, which is why the next check compares
  // tangents.
  EXPECT_LT(vfov, 39.6f - 10.0f);
  EXPECT_NEAR(std::tan(vfov * kDegToRad / 2.0f) * 16.0f / 9.0f, std::tan(hfov * kDegToRad / 2.0f), 1e-5f);
  EXPECT_NEAR(rad_to_deg(2.0f * std::atan(1.0f / wide.cols[0][0])), hfov, 0.01f) << "the lens sets the width";

  // With near 0.1 and far 120 these are 120 / (0.1 - 120) = -1.000834 and 0.1 x 120 / (0.1 - 120)
  // = -0.1000834. The -1 at the end of this column makes clip w the distance in front of the eye.
  EXPECT_EQ(wide.cols[2], (std::array<float, 4>{0.0f, 0.0f, -1.000834f, -1.0f}));
  EXPECT_EQ(wide.cols[3], (std::array<float, 4>{0.0f, 0.0f, -0.1000834f, 0.0f}));
}

TEST(RenderProjection, DepthIsZeroAtTheNearPlaneAndOneAtTheFarPlane) {
  const Scene3D scene = Scene3D::demo_night_drive();
  const Vec3 eye{1.0f, 2.0f, 3.0f};
  const Vec3 target{4.0f, 2.0f, -1.0f};  // 5 m away
  const CameraUniforms u = camera_uniforms(scene, 640, 360, RenderPassMode::PbrBeauty, CameraOverride{eye, target}, 0);
  const Mat4 vp = as_mat4(u.view_proj);
  const Vec3 dir = math::normalize_or_up(target - eye);
  struct Case {
    float distance;
    float depth;
  };
  // Depth at distance d is 1.000834 - 0.1000834 / d, which gives 0 at 0.1 m and 1 at 120 m. The
  // points lie on the view axis, so x and y must come out as 0.
  for (Case c : {Case{0.1f, 0.0f}, Case{120.0f, 1.0f}}) {
    const auto p = clip(vp, eye + dir * c.distance);
    EXPECT_NEAR(p[2] / p[3], c.depth, 1e-4f) << c.distance;
    EXPECT_NEAR(p[0] / p[3], 0.0f, 1e-5f);
    EXPECT_NEAR(p[1] / p[3], 0.0f, 1e-5f);
  }
  const auto mid = clip(vp, eye + dir * 5.0f);
  // Depth is far from linear: at 5 m it is already about 0.98, so only the open range is checked.
  EXPECT_GT(mid[2] / mid[3], 0.0f);
  EXPECT_LT(mid[2] / mid[3], 1.0f);
  const auto beyond = clip(vp, eye + dir * 121.0f);
  // At 121 m the depth passes 1 by only about 0.000007. A tolerance like the one above would hide
  // it, so the comparison is strict.
  EXPECT_GT(beyond[2] / beyond[3], 1.0f) << "clipped";
  // Up in the world is up in the image.
  EXPECT_GT(clip(vp, target + Vec3{0, 1, 0})[1], 0.0f);
}

TEST(RenderExposure, FollowsTheFNumberWithinTwoStopsEachWay) {
  struct Case {
    float f_stop;
    float exposure;
  };
  // The exposure is (2.8 / N) squared, held between 0.25 and 4: f/4 gives 0.7 x 0.7 = 0.49, and
  // f/1.4 gives 4 just at the cap. Zero and NaN are taken as 0.95 and hit the cap, while infinity
  // gives 0 and is raised to 0.25.
  for (Case c : {Case{2.8f, 1.0f}, Case{1.4f, 4.0f}, Case{1.0f, 4.0f}, Case{0.5f, 4.0f}, Case{4.0f, 0.49f},
                 Case{5.6f, 0.25f}, Case{11.0f, 0.25f}, Case{0.0f, 4.0f}, Case{NAN, 4.0f}, Case{INFINITY, 0.25f}}) {
    EXPECT_NEAR(exposure_for_f_stop(c.f_stop), c.exposure, 1e-5f) << c.f_stop;
  }
}

TEST(RenderUniforms, CameraPassAndExposureOfTheDemo) {
  const Scene3D scene = Scene3D::demo_night_drive();
  for (RenderPassMode pass : scene::kRenderPassModes) {
    const CameraUniforms u = camera_uniforms(scene, 320, 180, pass, std::nullopt, 0.0f);
    // The slots are pass number, near, far and exposure. An exposure of 1 means that the demo's
    // aperture at time 0 is f/2.8.
    EXPECT_EQ(u.params, (std::array<float, 4>{static_cast<float>(static_cast<int>(pass)), 0.1f, 120.0f, 1.0f}));
    EXPECT_EQ(u.eye_pos, (std::array<float, 4>{-4.8f, 1.75f, 5.2f, 1.0f}));
  }
  // The lens is the evaluated camera's, also under an override: at 8 s the lens is 35 mm.
  const CameraOverride over{{0.0f, 14.0f, 0.01f}, {0.0f, 0.0f, 0.0f}};
  // The eye's z of 0.01 keeps the view from being exactly parallel to the up vector (0, 1, 0), for
  // which a look-at matrix has no defined sideways axis.
  const CameraUniforms top = camera_uniforms(scene, 100, 100, RenderPassMode::Depth, over, 8.0f);
  EXPECT_EQ(top.eye_pos, (std::array<float, 4>{0.0f, 14.0f, 0.01f, 1.0f}));
  const Mat4 vp = as_mat4(top.view_proj);
  const auto centre = clip(vp, {0.0f, 0.0f, 0.0f});
  EXPECT_NEAR(centre[0] / centre[3], 0.0f, 1e-5f);
  EXPECT_NEAR(centre[1] / centre[3], 0.0f, 1e-5f);
  // Clip w is the distance to the target along the view axis, the root of 14 squared plus 0.01
  // squared.
  EXPECT_NEAR(centre[3], std::sqrt(14.0f * 14.0f + 0.0001f), 1e-4f) << "14 m in front of the eye";
  scene::LensPrescription lens35;
  lens35.focal_length_mm = 35.0f;
  lens35.sensor_width_mm = 36.0f;
  const float expected_sx = 1.0f / std::tan(lens35.horizontal_fov_deg() * kDegToRad / 2.0f);
  EXPECT_NEAR(projection_matrix(1.0f, lens35.horizontal_fov_deg()).cols[0][0], expected_sx, 1e-5f);

  Scene3D fast = scene;
  fast.camera.f_stop = 1.0f;
  // At f/1 the square is 7.84 and is capped at 4; at f/11 it is about 0.065 and is raised to 0.25.
  // Both show that the aperture set on the camera reaches params.w.
  EXPECT_FLOAT_EQ(camera_uniforms(fast, 10, 10, RenderPassMode::PbrBeauty, std::nullopt, 0).params[3], 4.0f);
  fast.camera.f_stop = 11.0f;
  EXPECT_FLOAT_EQ(camera_uniforms(fast, 10, 10, RenderPassMode::PbrBeauty, std::nullopt, 0).params[3], 0.25f);

  // A zero side counts as one pixel for the projection: the block stays finite.
  const CameraUniforms zero = camera_uniforms(scene, 0, 0, RenderPassMode::PbrBeauty, std::nullopt, 0);
  // Without raising both sides to 1 the aspect would be 0 / 0, and the NaN would spread through
  // the matrix.
  for (float x : zero.view_proj) EXPECT_TRUE(std::isfinite(x));
}

TEST(RenderUniforms, FirstLightIsTheKeySecondTheRimDefaultsOtherwise) {
  // These repeat the fallback numbers in camera_uniforms, so a change there has to be made here as
  // well.
  const std::array<float, 4> default_key_pos{-3.0f, 4.5f, -2.0f, 2.0f};
  const std::array<float, 4> default_key_col{1.0f, 0.85f, 0.65f, 16.0f};
  const std::array<float, 4> default_rim_dir{-0.5f, -0.7f, -0.5f, 1.0f};
  const std::array<float, 4> default_rim_col{0.5f, 0.7f, 1.0f, 0.0f};

  const CameraUniforms none = camera_uniforms(lit_scene(0), 8, 8, RenderPassMode::PbrBeauty, std::nullopt, 0);
  EXPECT_EQ(none.light0_pos, default_key_pos);
  EXPECT_EQ(none.light0_col, default_key_col);
  EXPECT_EQ(none.light1_dir, default_rim_dir);
  EXPECT_EQ(none.light1_col, default_rim_col);

  // One light: it is the key (its kind does not matter), the rim is the default.
  Scene3D one = lit_scene(1);
  // Slot 0 is read as a point light whatever its kind, so position and falloff must still arrive
  // unchanged below.
  one.lights[0].kind = scene::LightKind::Directional;
  const CameraUniforms u1 = camera_uniforms(one, 8, 8, RenderPassMode::PbrBeauty, std::nullopt, 0);
  // The fourth value is the intensity here and the falloff in metres in light0_col.
  EXPECT_EQ(u1.light0_pos, (std::array<float, 4>{-2.8f, 4.4f, -2.2f, 2.2f}));
  EXPECT_EQ(u1.light0_col, (std::array<float, 4>{1.0f, 0.76f, 0.48f, 14.0f}));
  EXPECT_EQ(u1.light1_dir, default_rim_dir);
  EXPECT_EQ(u1.light1_col, default_rim_col);

  // The demo's two lights; a third changes nothing.
  const CameraUniforms demo = camera_uniforms(Scene3D::demo_night_drive(), 8, 8, RenderPassMode::PbrBeauty, std::nullopt, 0);
  EXPECT_EQ(demo.light0_pos, u1.light0_pos);
  EXPECT_EQ(demo.light1_dir, (std::array<float, 4>{-0.55f, -0.65f, -0.52f, 1.15f}));
  EXPECT_EQ(demo.light1_col, (std::array<float, 4>{0.48f, 0.68f, 1.0f, 0.0f}));
  Scene3D three = Scene3D::demo_night_drive();
  three.lights.push_back(three.lights[0]);
  // The odd intensity makes a mix-up visible: if the third light reached the key's slot,
  // light0_pos would end in 50 instead of 2.2.
  three.lights[2].intensity = 50.0f;
  const CameraUniforms u3 = camera_uniforms(three, 8, 8, RenderPassMode::PbrBeauty, std::nullopt, 0);
  EXPECT_EQ(u3.light0_pos, demo.light0_pos);
  EXPECT_EQ(u3.light1_dir, demo.light1_dir);
}

TEST(RenderReadback, RowPitchIsFourBytesAPixelRoundedUpTo256) {
  struct Case {
    uint32_t width;
    uint64_t pitch;
  };
  // A row is rounded up to a multiple of 256 bytes, the alignment WebGPU asks for in
  // texture-to-buffer copies. 64 pixels fill one step exactly, 65 need 260 bytes and so take 512,
  // and 1280 give 5120 with nothing to add. The widest case comes to 17179869184 bytes, which
  // fails if the product is formed in 32 bits.
  for (Case c : {Case{1, 256}, Case{64, 256}, Case{65, 512}, Case{100, 512}, Case{1280, 5120}, Case{8192, 32768},
                 Case{UINT32_MAX, (uint64_t{UINT32_MAX} + 63) / 64 * 256}}) {
    EXPECT_EQ(readback_row_pitch(c.width), c.pitch) << c.width;
  }
}

TEST(RenderReadback, ClearColourOfEachPass) {
  struct Case {
    RenderPassMode pass;
    Rgb rgb;
  };
  for (Case c : {Case{RenderPassMode::PbrBeauty, {0.04f, 0.05f, 0.07f}}, Case{RenderPassMode::Clay, {0.14f, 0.14f, 0.15f}},
                 Case{RenderPassMode::Depth, {0, 0, 0}}, Case{RenderPassMode::ObjectMatte, {0, 0, 0}},
                 Case{RenderPassMode::Blueprint, {0.03f, 0.08f, 0.17f}}}) {
    // The colours are constants, so exact comparison is right. Black for Depth agrees with the
    // shader, which gives black from 24 m on, so empty background reads as far away.
    EXPECT_EQ(clear_color(c.pass), c.rgb) << scene::display_name(c.pass);
  }
}

}  // namespace
}  // namespace ov_3d::renderer

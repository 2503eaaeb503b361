// The per-render uniform block: camera, lens, exposure and the two lights the shader knows.
#include <algorithm>
#include <cmath>

#include "ov/render3d/renderer.hpp"

namespace ov_3d::renderer {

Mat4 projection_matrix(float aspect, float hfov_deg) {
  const float vfov = 2.0f * std::atan(std::tan(hfov_deg * kDegToRad * 0.5f) / aspect);
  const float f = 1.0f / std::tan(vfov * 0.5f);
  Mat4 m;
  m.cols[0] = {f / std::fmax(aspect, 0.01f), 0.0f, 0.0f, 0.0f};
  m.cols[1] = {0.0f, f, 0.0f, 0.0f};
  m.cols[2] = {0.0f, 0.0f, kDepthScale, -1.0f};
  m.cols[3] = {0.0f, 0.0f, kDepthOffset, 0.0f};
  return m;
}

float exposure_for_f_stop(float f_stop) {
  // fmax/fmin drop a NaN operand, so a NaN f-number counts as the widest aperture.
  const float ratio = 2.8f / std::fmax(f_stop, 0.95f);
  return std::fmin(std::fmax(ratio * ratio, 0.25f), 4.0f);
}

CameraUniforms camera_uniforms(const Scene3D& scene, uint32_t width, uint32_t height, RenderPassMode pass,
                               const std::optional<CameraOverride>& camera_override, float time_secs) {
  const scene::CameraPose pose = scene.camera.evaluate(time_secs);
  Vec3 eye = pose.position;
  Vec3 target = pose.target;
  if (camera_override) {
    eye = camera_override->first;
    target = camera_override->second;
  }

  const float aspect = static_cast<float>(std::max(width, 1u)) / static_cast<float>(std::max(height, 1u));
  const Mat4 projection = projection_matrix(aspect, pose.lens.horizontal_fov_deg());
  const Mat4 view = Mat4::look_at_rh(eye, target, {0.0f, 1.0f, 0.0f});
  const Mat4 view_proj = Mat4::mul(projection, view);

  CameraUniforms u;
  for (size_t c = 0; c < 4; ++c)
    for (size_t r = 0; r < 4; ++r) u.view_proj[c * 4 + r] = view_proj.cols[c][r];
  u.eye_pos = {eye.x, eye.y, eye.z, 1.0f};
  u.params = {static_cast<float>(static_cast<uint8_t>(pass)), kNearM, kFarM,
              exposure_for_f_stop(pose.lens.f_stop)};

  // The first light is the key (a point light), the second the rim (a directional light),
  // whatever their kinds say; any further lights are not drawn.
  if (!scene.lights.empty()) {
    const scene::SceneLight& key = scene.lights[0];
    u.light0_pos = {key.position.x, key.position.y, key.position.z, key.intensity};
    u.light0_col = {key.color[0], key.color[1], key.color[2], key.falloff_m};
  } else {
    u.light0_pos = {-3.0f, 4.5f, -2.0f, 2.0f};
    u.light0_col = {1.0f, 0.85f, 0.65f, 16.0f};
  }
  if (scene.lights.size() > 1) {
    const scene::SceneLight& rim = scene.lights[1];
    u.light1_dir = {rim.direction.x, rim.direction.y, rim.direction.z, rim.intensity};
    u.light1_col = {rim.color[0], rim.color[1], rim.color[2], 0.0f};
  } else {
    u.light1_dir = {-0.5f, -0.7f, -0.5f, 1.0f};
    u.light1_col = {0.5f, 0.7f, 1.0f, 0.0f};
  }
  return u;
}

Rgb clear_color(RenderPassMode pass) {
  switch (pass) {
    case RenderPassMode::PbrBeauty: return {0.04f, 0.05f, 0.07f};
    case RenderPassMode::Clay: return {0.14f, 0.14f, 0.15f};
    case RenderPassMode::Depth: return {0.0f, 0.0f, 0.0f};
    case RenderPassMode::ObjectMatte: return {0.0f, 0.0f, 0.0f};
    case RenderPassMode::Blueprint: return {0.03f, 0.08f, 0.17f};
  }
  // Any other number is shaded as the beauty pass, so it clears like it too.
  return {0.04f, 0.05f, 0.07f};
}

}  // namespace ov_3d::renderer

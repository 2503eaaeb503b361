// The live 3D view's camera, gate, lens read-out and render key.
#include "ov/app/previs/view3d.hpp"

#include <cmath>

#include <fmt/format.h>

namespace ov_app::view3d {

namespace {

// Written as two comparisons so a NaN limit never makes the bounds undefined.
float clamp_to(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

// Yaw turns round the vertical axis and pitch lifts the eye, shrinking its horizontal radius by
// the cosine. Yaw 0, pitch 0 and distance 5 put the eye at (0, 0.8, 5).
ov_3d::renderer::CameraOverride orbit_camera(const Orbit& o) {
  const float c = std::cos(o.pitch);
  const ov_3d::math::Vec3 eye{o.distance * c * std::sin(o.yaw), o.distance * std::sin(o.pitch) + 0.8f,
                              o.distance * c * std::cos(o.yaw)};
  return {eye, ov_3d::math::Vec3{0.0f, 1.0f, 0.0f}};
}

// Yaw may grow without limit, as sine and cosine repeat; pitch is held between its limits.
void orbit_drag(Orbit& o, float dx, float dy) {
  o.yaw -= dx * kOrbitPerPoint;
  o.pitch = clamp_to(o.pitch + dy * kOrbitPerPoint, kPitchMin, kPitchMax);
}

// Returns whether the scroll counted, which is true even if the distance was already at its limit.
// The negated comparison also turns away NaN.
bool orbit_scroll(Orbit& o, float scroll_points) {
  if (!(std::fabs(scroll_points) > kScrollDeadPoints)) return false;
  o.distance = clamp_to(o.distance - scroll_points * kZoomPerPoint, kDistanceMin, kDistanceMax);
  return true;
}

// The largest centred rectangle of the guide's shape that fits the panel. The aspect is cut to
// hundredths, so 2.396 counts as 2.39, and a NaN or anything below 0.01 becomes 0.01.
Gate camera_gate(ImVec2 pmin, ImVec2 pmax, float guide_aspect) {
  const float w = pmax.x - pmin.x;
  const float h = pmax.y - pmin.y;
  const float hundredths = std::floor(guide_aspect * 100.0f);
  // max(x, 1) with a NaN x gives 1.
  const float ratio = (hundredths >= 1.0f ? hundredths : 1.0f) / 100.0f;
  // A guide wider than the panel fills the width, otherwise the height. In 1600 by 1000, an aspect
  // of 2 gives 1600 by 800, with 100 left above and below.
  ImVec2 size = ratio > w / h ? ImVec2(w, w / ratio) : ImVec2(h * ratio, h);
  const ImVec2 centre((pmin.x + pmax.x) * 0.5f, (pmin.y + pmax.y) * 0.5f);
  Gate g;
  g.min = ImVec2(centre.x - size.x * 0.5f, centre.y - size.y * 0.5f);
  g.max = ImVec2(centre.x + size.x * 0.5f, centre.y + size.y * 0.5f);
  // Set for space above and below; a gate narrower than the panel leaves its side strips unmarked.
  g.bars = g.min.y > pmin.y;
  return g;
}

void draw_camera_gate(ImDrawList* dl, ImVec2 pmin, ImVec2 pmax, float guide_aspect, bool grid) {
  const Gate g = camera_gate(pmin, pmax, guide_aspect);
  if (g.bars) {
    const ImU32 bar = IM_COL32(0, 0, 0, 145);
    dl->AddRectFilled(pmin, ImVec2(pmax.x, g.min.y), bar);
    dl->AddRectFilled(ImVec2(pmin.x, g.max.y), pmax, bar);
  }
  const ImU32 bracket = IM_COL32(236, 236, 236, 170);
  constexpr float kArm = 18.0f;
  for (int corner = 0; corner < 4; ++corner) {
    // Bit 0 picks the right side and bit 1 the bottom, so corner 3 is bottom right. The arms'
    // signs turn them inwards.
    const bool right = corner & 1, bottom = corner & 2;
    const ImVec2 at(right ? g.max.x : g.min.x, bottom ? g.max.y : g.min.y);
    dl->AddLine(at, ImVec2(at.x + (right ? -kArm : kArm), at.y), bracket, 1.2f);
    dl->AddLine(at, ImVec2(at.x, at.y + (bottom ? -kArm : kArm)), bracket, 1.2f);
  }
  if (grid) {
    const ImU32 third = IM_COL32(255, 255, 255, 32);
    for (float f : {1.0f / 3.0f, 2.0f / 3.0f}) {
      const float x = g.min.x + (g.max.x - g.min.x) * f;
      const float y = g.min.y + (g.max.y - g.min.y) * f;
      dl->AddLine(ImVec2(x, g.min.y), ImVec2(x, g.max.y), third, 0.75f);
      dl->AddLine(ImVec2(g.min.x, y), ImVec2(g.max.x, y), third, 0.75f);
    }
  }
  const ImU32 cross = IM_COL32(255, 255, 255, 110);
  const ImVec2 c((g.min.x + g.max.x) * 0.5f, (g.min.y + g.max.y) * 0.5f);
  // The four strokes stop 3 points short of the centre, leaving it clear.
  dl->AddLine(ImVec2(c.x - 10.0f, c.y), ImVec2(c.x - 3.0f, c.y), cross, 1.0f);
  dl->AddLine(ImVec2(c.x + 3.0f, c.y), ImVec2(c.x + 10.0f, c.y), cross, 1.0f);
  dl->AddLine(ImVec2(c.x, c.y - 10.0f), ImVec2(c.x, c.y - 3.0f), cross, 1.0f);
  dl->AddLine(ImVec2(c.x, c.y + 3.0f), ImVec2(c.x, c.y + 10.0f), cross, 1.0f);
}

// Focal length, focus and field of view come from the pose at the given time; stop and shutter
// angle are read from the camera itself.
std::string lens_pill_text(const ov_3d::scene::CinemaCamera& camera, float time_secs) {
  const auto pose = camera.evaluate(time_secs);
  return fmt::format("CAM A  ·  {:.0f}mm  ·  T{:.1f}  ·  {:.0f}°  ·  FOCUS {:.1f}m  ·  FOV {:.1f}°",
                     pose.lens.focal_length_mm, camera.f_stop, camera.shutter_angle_deg, pose.lens.focus_distance_m,
                     pose.lens.horizontal_fov_deg());
}

namespace {

// Two lights of 0.8 and 1.25 give "0.80,1.25"; no lights give an empty string.
std::string light_intensities(const ov_3d::scene::Scene3D& scene) {
  std::string lights;
  for (const auto& light : scene.lights) {
    if (!lights.empty()) lights += ',';
    lights += fmt::format("{:.2f}", light.intensity);
  }
  return lights;
}

}  // namespace

// No focal override is written as 0.00, the same as an override of zero.
std::string rail_signature(const ov_3d::scene::Scene3D& scene, ov_3d::scene::RenderPassMode pass) {
  return fmt::format("{}|{:.2f}|{}", ov_3d::scene::display_name(pass),
                     scene.camera.director_focal_override_mm.value_or(0.0f), light_intensities(scene));
}

// Values are rounded before they enter the key, so times 1.2341 and 1.2344 both read 1.234 and
// give the same key if the rest matches.
std::string live_view_key(const ov_3d::scene::Scene3D& scene, float t, ov_3d::scene::RenderPassMode pass,
                          bool orbit_view, const Orbit& orbit) {
  const auto& cam = scene.camera;
  const std::string lights = light_intensities(scene);
  return fmt::format("3d|{:.3f}|{}|{}|{:.3f}|{:.3f}|{:.3f}|{:.2f}|{:.2f}|{:.2f},{:.2f},{:.2f}|{}", t,
                     ov_3d::scene::display_name(pass), orbit_view, orbit.yaw, orbit.pitch, orbit.distance, cam.f_stop,
                     cam.director_focal_override_mm.value_or(0.0f), cam.director_pos_offset.x,
                     cam.director_pos_offset.y, cam.director_pos_offset.z, lights);
}

}  // namespace ov_app::view3d

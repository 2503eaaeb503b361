#pragma once
// The viewer's live 3D view, the parts that need no window: the free-orbit camera and its
// gestures, the camera gate over the picture, the lens read-out and the render key that says
// when the picture must be rendered again.
#include <cstdint>
#include <string>

#include <imgui.h>

#include "ov/render3d/renderer.hpp"
#include "ov/scene3d/scene.hpp"

namespace ov_app::view3d {

inline constexpr float kPitchMin = 0.05f;
inline constexpr float kPitchMax = 1.35f;
inline constexpr float kDistanceMin = 2.0f;
inline constexpr float kDistanceMax = 28.0f;
// Radians of orbit per point of pointer movement; metres of distance per point of scroll.
inline constexpr float kOrbitPerPoint = 0.008f;
inline constexpr float kZoomPerPoint = 0.02f;
// A scroll of this many points or less is a resting wheel's noise.
inline constexpr float kScrollDeadPoints = 0.1f;

struct Orbit {
  float yaw = 0.75f;
  float pitch = 0.28f;
  float distance = 7.5f;
};

// The orbit camera's eye and target (the target is always (0, 1, 0)).
ov_3d::renderer::CameraOverride orbit_camera(const Orbit& orbit);
// A drag of (dx, dy) points turns the orbit; the pitch stays within its limits.
void orbit_drag(Orbit& orbit, float dx, float dy);
// A scroll of `scroll_points` (io.MouseWheel x ui::kWheelPointsPerNotch) moves the camera in or
// out within its limits. False (nothing changed) for a scroll within the dead band.
bool orbit_scroll(Orbit& orbit, float scroll_points);

// The camera gate inside the picture rectangle: the picture's width or height at the gate's
// aspect (its ratio cut to two decimals), centred.
struct Gate {
  ImVec2 min;
  ImVec2 max;
  bool bars = false;  // letterbox bars above and below (the gate is wider than the picture)
};
Gate camera_gate(ImVec2 picture_min, ImVec2 picture_max, float guide_aspect);
// Bars, corner brackets, thirds (with `grid`) and the centre cross.
void draw_camera_gate(ImDrawList* dl, ImVec2 picture_min, ImVec2 picture_max, float guide_aspect, bool grid);

// "CAM A  ·  50mm  ·  T2.8  ·  180°  ·  FOCUS 4.0m  ·  FOV 39.6°" for the camera at `time_secs`.
std::string lens_pill_text(const ov_3d::scene::CinemaCamera& camera, float time_secs);

// What the live picture depends on beyond the scene's geometry: time, pass, camera and lens.
std::string live_view_key(const ov_3d::scene::Scene3D& scene, float time_secs, ov_3d::scene::RenderPassMode pass,
                          bool orbit_view, const Orbit& orbit);

// What a 3D clip's picture depends on beyond its time and titles: "Clay|85.00|1.20,0.40" (the
// pass, the focal override or 0, each light's intensity).
std::string rail_signature(const ov_3d::scene::Scene3D& scene, ov_3d::scene::RenderPassMode pass);

}  // namespace ov_app::view3d

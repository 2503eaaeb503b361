#include <cmath>
#include <span>

#include "ov/scene3d/scene.hpp"

namespace ov_3d::scene {

namespace {

// Which keys a time falls between, and how far along (w, already eased).
struct KeySpan {
  size_t from = 0;
  size_t to = 0;
  float w = 0.0f;
};

float ease(Easing e, float u) {
  switch (e) {
    case Easing::Linear: return u;
    case Easing::EaseInOut: return u * u * (3.0f - 2.0f * u);
    case Easing::Hold: return 0.0f;
  }
  return u;
}

// Keys are taken in list order as they stand. A time before the first key (or a single key)
// gives the first key, at or after the last key the last; otherwise the first adjacent pair
// that brackets the time, and when none does (keys out of order, or a time that is not a
// number) the last key. The earlier key's easing shapes the stretch.
template <class Key>
KeySpan find_span(std::span<const Key> keys, float t) {
  size_t n = keys.size();
  if (n == 1 || t <= keys.front().time_secs) return {0, 0, 0.0f};
  if (t >= keys.back().time_secs) return {n - 1, n - 1, 0.0f};
  for (size_t i = 0; i + 1 < n; ++i) {
    float t0 = keys[i].time_secs;
    float t1 = keys[i + 1].time_secs;
    if (!(t0 <= t && t <= t1)) continue;
    // fmax ignores a NaN difference, so the stretch is never shorter than 10 microseconds.
    float dt = std::fmax(t1 - t0, 0.00001f);
    float u = (t - t0) / dt;
    u = u < 0.0f ? 0.0f : (u > 1.0f ? 1.0f : u);
    return {i, i + 1, ease(keys[i].easing, u)};
  }
  return {n - 1, n - 1, 0.0f};
}

float mix(float a, float b, float w) { return a + (b - a) * w; }
math::Vec3 mix(math::Vec3 a, math::Vec3 b, float w) { return {mix(a.x, b.x, w), mix(a.y, b.y, w), mix(a.z, b.z, w)}; }

}  // namespace

CameraPose CinemaCamera::evaluate(float time_secs) const {
  Vec3 position{0.0f, 1.7f, 5.0f};
  Vec3 target{0.0f, 1.0f, 0.0f};
  float focal = 50.0f;
  if (!agent_keys.empty()) {
    KeySpan s = find_span<CameraKey>(agent_keys, time_secs);
    const CameraKey& a = agent_keys[s.from];
    const CameraKey& b = agent_keys[s.to];
    if (s.from == s.to) {
      position = a.position;
      target = a.target;
      focal = a.focal_length_mm;
    } else {
      position = mix(a.position, b.position, s.w);
      target = mix(a.target, b.target, s.w);
      focal = mix(a.focal_length_mm, b.focal_length_mm, s.w);
    }
  }
  CameraPose pose;
  pose.position = position + director_pos_offset;
  pose.target = target + director_target_offset;
  pose.lens.focal_length_mm = director_focal_override_mm.value_or(focal);
  pose.lens.sensor_width_mm = sensor_width_mm;
  pose.lens.f_stop = f_stop;
  pose.lens.focus_distance_m = focus_distance_m;
  pose.lens.anamorphic_squeeze = anamorphic_squeeze;
  pose.lens.distortion_k1 = distortion_k1;
  return pose;
}

ObjectPose SceneObject::evaluate_pose(float time_secs) const {
  Vec3 position = base_position;
  float rot = base_rot_y_deg;
  if (!agent_keys.empty()) {
    KeySpan s = find_span<TransformKey>(agent_keys, time_secs);
    const TransformKey& a = agent_keys[s.from];
    const TransformKey& b = agent_keys[s.to];
    if (s.from == s.to) {
      position = a.position;
      rot = a.rot_y_deg;
    } else {
      position = mix(a.position, b.position, s.w);
      rot = mix(a.rot_y_deg, b.rot_y_deg, s.w);  // plain degrees: 350 -> 10 turns back through 180
    }
  }
  return ObjectPose{position + director_offset, rot + director_rot_y_offset_deg};
}

}  // namespace ov_3d::scene

#pragma once
// The previs scene: one cinema camera, proxy objects and lights, with keyframes written by
// agents and the director's adjustments layered on top. Plain values, copied whole; the
// JSON text written by `Scene3D::serialize` is the scene's only persistent form.
//
// The records hold whatever they are given (repeated ids, unsorted keys, negative sizes,
// non-finite numbers). A non-finite number is written as null, which the reader refuses, so
// whoever persists a scene writes it with `serialize_checked`, which refuses such a scene.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "ov/core/json.hpp"
#include "ov/plugins/lens.hpp"
#include "ov/scene3d/math.hpp"

namespace ov_3d::scene {

using math::Vec3;
using ov_plugins::lens_math::LensPrescription;

// Linear red, green, blue.
using Rgb = std::array<float, 3>;

enum class LightKind { Directional, Point, Spot, Area };

// How the stretch that begins at a key is interpolated.
enum class Easing { Linear, EaseInOut, Hold };

// The renderer's passes; the number is the pass index handed to the shader. Never stored.
enum class RenderPassMode : uint8_t { PbrBeauty = 0, Clay = 1, Depth = 2, ObjectMatte = 3, Blueprint = 4 };

inline constexpr std::array<RenderPassMode, 5> kRenderPassModes{
    RenderPassMode::PbrBeauty, RenderPassMode::Clay, RenderPassMode::Depth, RenderPassMode::ObjectMatte,
    RenderPassMode::Blueprint};
// "PbrBeauty", "Clay", "Depth", "ObjectMatte", "Blueprint": shown to the user as they stand.
std::string_view display_name(RenderPassMode mode);

// ---- Shapes: the proxy geometry of an object, centred on its position ----

struct Box {
  Vec3 size;  // full extents along x, y, z
  friend bool operator==(const Box&, const Box&) = default;
  static constexpr std::string_view json_tag = "box";
  static constexpr std::string_view json_name = "Box";
  static auto json_fields() { return std::tuple{ov_core::json::field("size", &Box::size)}; }
};

// A flat ground surface; placing treats it as 0.04 m thick.
struct Plane {
  float width = 0.0f;
  float depth = 0.0f;
  friend bool operator==(const Plane&, const Plane&) = default;
  static constexpr std::string_view json_tag = "plane";
  static constexpr std::string_view json_name = "Plane";
  static auto json_fields() {
    using ov_core::json::field;
    return std::tuple{field("width", &Plane::width), field("depth", &Plane::depth)};
  }
};

struct Cylinder {
  float radius = 0.0f;
  float height = 0.0f;
  friend bool operator==(const Cylinder&, const Cylinder&) = default;
  static constexpr std::string_view json_tag = "cylinder";
  static constexpr std::string_view json_name = "Cylinder";
  static auto json_fields() {
    using ov_core::json::field;
    return std::tuple{field("radius", &Cylinder::radius), field("height", &Cylinder::height)};
  }
};

struct Mannequin {
  float height_m = 0.0f;
  friend bool operator==(const Mannequin&, const Mannequin&) = default;
  static constexpr std::string_view json_tag = "mannequin";
  static constexpr std::string_view json_name = "Mannequin";
  static auto json_fields() { return std::tuple{ov_core::json::field("height_m", &Mannequin::height_m)}; }
};

// A model file named by a relative path; the records never open it, only its bounds are used.
struct GltfRef {
  std::string rel_path;
  Vec3 bounds_m;
  friend bool operator==(const GltfRef&, const GltfRef&) = default;
  static constexpr std::string_view json_tag = "gltf_ref";
  static constexpr std::string_view json_name = "GltfRef";
  static auto json_fields() {
    using ov_core::json::field;
    return std::tuple{field("rel_path", &GltfRef::rel_path), field("bounds_m", &GltfRef::bounds_m)};
  }
};

using ObjectShape = std::variant<Box, Plane, Cylinder, Mannequin, GltfRef>;

// ---- Keys ----

struct CameraKey {
  float time_secs = 0.0f;
  Vec3 position;
  Vec3 target;
  float focal_length_mm = 0.0f;
  Easing easing = Easing::Linear;

  friend bool operator==(const CameraKey&, const CameraKey&) = default;
  static constexpr std::string_view json_name = "CameraKey";
  static auto json_fields() {
    using ov_core::json::field;
    return std::tuple{field("time_secs", &CameraKey::time_secs), field("position", &CameraKey::position),
                      field("target", &CameraKey::target), field("focal_length_mm", &CameraKey::focal_length_mm),
                      field("easing", &CameraKey::easing)};
  }
};

struct TransformKey {
  float time_secs = 0.0f;
  Vec3 position;
  float rot_y_deg = 0.0f;
  Easing easing = Easing::Linear;

  friend bool operator==(const TransformKey&, const TransformKey&) = default;
  static constexpr std::string_view json_name = "TransformKey";
  static auto json_fields() {
    using ov_core::json::field;
    return std::tuple{field("time_secs", &TransformKey::time_secs), field("position", &TransformKey::position),
                      field("rot_y_deg", &TransformKey::rot_y_deg), field("easing", &TransformKey::easing)};
  }
};

// ---- Evaluated state ----

// The camera at one time. The lens carries the evaluated focal length and the camera's own
// sensor width, f-number, focus distance, squeeze and k1; the shutter angle is not part of it.
struct CameraPose {
  Vec3 position;
  Vec3 target;
  LensPrescription lens;
  friend bool operator==(const CameraPose&, const CameraPose&) = default;
};

// An object at one time: where its shape is centred and how far it is turned about y.
struct ObjectPose {
  Vec3 position;
  float rot_y_deg = 0.0f;
  friend bool operator==(const ObjectPose&, const ObjectPose&) = default;
};

// ---- Records ----

struct CinemaCamera {
  float sensor_width_mm = 0.0f;
  float f_stop = 0.0f;
  float focus_distance_m = 0.0f;
  float shutter_angle_deg = 0.0f;
  float anamorphic_squeeze = 1.0f;
  float distortion_k1 = 0.0f;
  std::vector<CameraKey> agent_keys;
  Vec3 director_pos_offset;
  Vec3 director_target_offset;
  std::optional<float> director_focal_override_mm;

  // Interpolates the keys at `time_secs` (the keys are taken in list order, never sorted), then
  // applies the director's offsets and focal override. Without keys the camera stands at
  // (0, 1.7, 5), looks at (0, 1, 0) with a 50 mm lens.
  CameraPose evaluate(float time_secs) const;

  friend bool operator==(const CinemaCamera&, const CinemaCamera&) = default;
  static constexpr std::string_view json_name = "CinemaCamera";
  static auto json_fields() {
    using C = CinemaCamera;
    using ov_core::json::field;
    return std::tuple{field("sensor_width_mm", &C::sensor_width_mm),
                      field("f_stop", &C::f_stop),
                      field("focus_distance_m", &C::focus_distance_m),
                      field("shutter_angle_deg", &C::shutter_angle_deg),
                      field("anamorphic_squeeze", &C::anamorphic_squeeze),
                      field("distortion_k1", &C::distortion_k1),
                      field("agent_keys", &C::agent_keys),
                      field("director_pos_offset", &C::director_pos_offset),
                      field("director_target_offset", &C::director_target_offset),
                      field("director_focal_override_mm", &C::director_focal_override_mm)};
  }
};

struct SceneObject {
  std::string id;
  std::string name;
  ObjectShape shape;
  Vec3 base_position;
  float base_rot_y_deg = 0.0f;
  Rgb color{};
  float roughness = 0.0f;
  float metallic = 0.0f;
  Rgb matte_color{};
  std::vector<TransformKey> agent_keys;
  Vec3 director_offset;
  float director_rot_y_offset_deg = 0.0f;

  // The keyed (or base) position and rotation at `time_secs`, plus the director's offsets.
  // Rotation is interpolated as plain degrees, without wrapping.
  ObjectPose evaluate_pose(float time_secs) const;

  friend bool operator==(const SceneObject&, const SceneObject&) = default;
  static constexpr std::string_view json_name = "SceneObject";
  static auto json_fields() {
    using O = SceneObject;
    using ov_core::json::field;
    return std::tuple{field("id", &O::id),
                      field("name", &O::name),
                      field("shape", &O::shape),
                      field("base_position", &O::base_position),
                      field("base_rot_y_deg", &O::base_rot_y_deg),
                      field("color", &O::color),
                      field("roughness", &O::roughness),
                      field("metallic", &O::metallic),
                      field("matte_color", &O::matte_color),
                      field("agent_keys", &O::agent_keys),
                      field("director_offset", &O::director_offset),
                      field("director_rot_y_offset_deg", &O::director_rot_y_offset_deg)};
  }
};

struct SceneLight {
  std::string id;
  std::string name;
  LightKind kind = LightKind::Point;
  Vec3 position;
  Vec3 direction;  // as given; not necessarily of unit length
  Rgb color{};
  float intensity = 0.0f;
  float falloff_m = 0.0f;
  bool casts_shadow = false;

  friend bool operator==(const SceneLight&, const SceneLight&) = default;
  static constexpr std::string_view json_name = "SceneLight";
  static auto json_fields() {
    using L = SceneLight;
    using ov_core::json::field;
    return std::tuple{field("id", &L::id),
                      field("name", &L::name),
                      field("kind", &L::kind),
                      field("position", &L::position),
                      field("direction", &L::direction),
                      field("color", &L::color),
                      field("intensity", &L::intensity),
                      field("falloff_m", &L::falloff_m),
                      field("casts_shadow", &L::casts_shadow)};
  }
};

struct Scene3D {
  std::string name;
  CinemaCamera camera;
  std::vector<SceneObject> objects;
  std::vector<SceneLight> lights;
  // True once the director has viewed the previs.
  bool previs_seen = false;

  // Compact JSON text, keys in declaration order. Non-finite numbers come out as null.
  std::string serialize() const;
  // The same text, or an error naming the first number that is not finite (such text would
  // not read back). This is the form to persist.
  ov_core::json::Result<std::string> serialize_checked() const;
  // The path of the first number that is not finite ("lights[0].intensity"), if any.
  std::optional<std::string> first_non_finite() const;
  // Reads one scene; the error's message ends with the line and column where reading stopped.
  static ov_core::json::Result<Scene3D> from_json_str(std::string_view text);
  // A copy that shares nothing with this scene.
  Scene3D clone() const;
  // The built-in "Night Drive Set".
  static Scene3D demo_night_drive();

  friend bool operator==(const Scene3D&, const Scene3D&) = default;
  static constexpr std::string_view json_name = "Scene3D";
  static auto json_fields() {
    using ov_core::json::field;
    return std::tuple{field("name", &Scene3D::name), field("camera", &Scene3D::camera),
                      field("objects", &Scene3D::objects), field("lights", &Scene3D::lights),
                      field("previs_seen", &Scene3D::previs_seen)};
  }
};

}  // namespace ov_3d::scene

template <>
struct ov_core::json::EnumNames<ov_3d::scene::LightKind> {
  static constexpr std::string_view name = "LightKind";
  static constexpr std::array<std::string_view, 4> names{"directional", "point", "spot", "area"};
};

template <>
struct ov_core::json::EnumNames<ov_3d::scene::Easing> {
  static constexpr std::string_view name = "Easing";
  static constexpr std::array<std::string_view, 3> names{"linear", "ease_in_out", "hold"};
};

template <>
struct ov_core::json::TaggedEnum<ov_3d::scene::ObjectShape> {
  static constexpr std::string_view name = "ObjectShape";
  static constexpr std::string_view tag = "shape";
};

/*
 * Carries a scene to and from JSON text, checks it for numbers that are not finite, and builds a
 * ready-made demo set. The check follows the types' json_fields tables, so a float field added to
 * a table is covered with no change here. serialize_checked runs the check first and writes only
 * if it finds nothing; serialize writes without looking. The demo set leans on the evaluation
 * rules: its keys stand in time order and its objects are placed by their centres.
 */
#include "ov/scene3d/scene.hpp"

#include <cmath>
#include <type_traits>

#include <fmt/format.h>

namespace ov_3d::scene {

namespace {

// Marks the containers the walk below steps through by index; a text is not among them and falls
// to the last branch.
template <class T>
struct is_list : std::false_type {};
template <class T>
struct is_list<std::vector<T>> : std::true_type {};
template <class T, size_t N>
struct is_list<std::array<T, N>> : std::true_type {};

template <class T>
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<A...>> : std::true_type {};

// Walks the same field tables the JSON writer uses; on a non-finite float `path` is left
// naming it ("objects[1].shape.size.y") and true is returned.
template <class T>
bool find_non_finite(const T& v, std::string& path) {
  if constexpr (std::is_floating_point_v<T>) {
    return !std::isfinite(v);
  } else if constexpr (ov_core::json::is_optional<T>::value) {
    return v.has_value() && find_non_finite(*v, path);
  } else if constexpr (is_list<T>::value) {
    for (size_t i = 0; i < v.size(); ++i) {
      // The path is cut back to this length only after a finite element. On a hit the return comes
      // first, which keeps the full name for the caller.
      size_t mark = path.size();
      path += fmt::format("[{}]", i);
      if (find_non_finite(v[i], path)) return true;
      path.resize(mark);
    }
    return false;
  } else if constexpr (is_variant<T>::value) {
    // The alternative held adds no step of its own to the path, so a box's size reads shape.size.
    return std::visit([&](const auto& alt) { return find_non_finite(alt, path); }, v);
  } else if constexpr (ov_core::json::Record<T>) {
    return std::apply(
        [&](const auto&... fields) {
          auto step = [&](const auto& f) {
            size_t mark = path.size();
            if (!path.empty()) path += '.';
            path += f.key;
            if (find_non_finite(v.*(f.member), path)) return true;
            path.resize(mark);
            return false;
          };
          // The fold stops at the first field that reports true, so later fields cannot change the
          // path, and the name given is the first in table order.
          return (step(fields) || ...);
        },
        T::json_fields());
  } else {
    return false;  // texts, flags, enumerations
  }
}

}  // namespace

std::string_view display_name(RenderPassMode mode) {
  switch (mode) {
    case RenderPassMode::PbrBeauty: return "PbrBeauty";
    case RenderPassMode::Clay: return "Clay";
    case RenderPassMode::Depth: return "Depth";
    case RenderPassMode::ObjectMatte: return "ObjectMatte";
    case RenderPassMode::Blueprint: return "Blueprint";
  }
  return "PbrBeauty";
}

std::string Scene3D::serialize() const { return ov_core::json::to_text(*this); }

std::optional<std::string> Scene3D::first_non_finite() const {
  std::string path;
  if (find_non_finite(*this, path)) return path;
  return std::nullopt;
}

ov_core::json::Result<std::string> Scene3D::serialize_checked() const {
  if (auto path = first_non_finite())
    return std::unexpected(ov_core::json::Error{fmt::format("{} must be a finite number", *path)});
  return serialize();
}

ov_core::json::Result<Scene3D> Scene3D::from_json_str(std::string_view text) {
  return ov_core::json::from_text<Scene3D>(text);
}

Scene3D Scene3D::clone() const {
  // Every member is an owning value (texts, lists, plain numbers): a copy shares nothing.
  return *this;
}

Scene3D Scene3D::demo_night_drive() {
  Scene3D s;
  s.name = "Night Drive Set";

  CinemaCamera& cam = s.camera;
  cam.sensor_width_mm = 36.0f;
  cam.f_stop = 2.8f;
  cam.focus_distance_m = 4.5f;
  cam.shutter_angle_deg = 180.0f;
  cam.anamorphic_squeeze = 1.0f;
  cam.distortion_k1 = 0.0f;
  // evaluate searches these in list order, so they must stay sorted by time. A key's easing shapes
  // the stretch after it; the last key's is not used.
  cam.agent_keys = {
      CameraKey{0.0f, {-4.8f, 1.75f, 5.2f}, {0.0f, 1.1f, 0.0f}, 50.0f, Easing::EaseInOut},
      CameraKey{4.0f, {2.2f, 1.55f, 4.4f}, {0.4f, 1.1f, 0.0f}, 50.0f, Easing::EaseInOut},
      CameraKey{8.0f, {4.6f, 2.35f, -3.2f}, {0.2f, 1.2f, 0.0f}, 35.0f, Easing::EaseInOut},
  };
  cam.director_pos_offset = {0.0f, 0.0f, 0.0f};
  cam.director_target_offset = {0.0f, 0.0f, 0.0f};
  cam.director_focal_override_mm = std::nullopt;

  auto object = [](std::string id, std::string name, ObjectShape shape, Vec3 base, float rot, Rgb color,
                   float roughness, float metallic, Rgb matte) {
    SceneObject o;
    o.id = std::move(id);
    o.name = std::move(name);
    o.shape = std::move(shape);
    o.base_position = base;
    o.base_rot_y_deg = rot;
    o.color = color;
    o.roughness = roughness;
    o.metallic = metallic;
    o.matte_color = matte;
    o.director_offset = {0.0f, 0.0f, 0.0f};
    o.director_rot_y_offset_deg = 0.0f;
    return o;
  };
  // The plane counts as 0.04 m thick, so a centre at -0.02 puts its top at y = 0, the level the
  // staging check measures from.
  s.objects.push_back(object("obj_road", "Wet Asphalt Road", Plane{24.0f, 24.0f}, {0.0f, -0.02f, 0.0f}, 0.0f,
                             {0.14f, 0.15f, 0.17f}, 0.45f, 0.1f, {0.2f, 0.25f, 0.35f}));
  SceneObject car = object("obj_car", "Vintage Sedan (4.6m)", Box{{4.6f, 1.35f, 1.85f}}, {-0.8f, 0.675f, -0.4f}, 8.0f,
                           {0.22f, 0.34f, 0.48f}, 0.3f, 0.65f, {0.2f, 0.65f, 1.0f});
  // With keys present evaluate_pose does not use the base pose above. Both keys keep y at 0.675,
  // half the 1.35 m height, so the car stays on the floor for the whole move.
  car.agent_keys = {
      TransformKey{0.0f, {-1.8f, 0.675f, -0.4f}, 8.0f, Easing::EaseInOut},
      TransformKey{8.0f, {1.8f, 0.675f, -0.2f}, 2.0f, Easing::EaseInOut},
  };
  s.objects.push_back(std::move(car));
  // A centre at 0.86, half of 1.72, puts the feet at y = 0; the lamp below does the same with 2.25
  // for 4.5.
  s.objects.push_back(object("obj_mara", "Mara (1.72m Mannequin)", Mannequin{1.72f}, {1.6f, 0.86f, 1.4f}, -25.0f,
                             {0.78f, 0.72f, 0.66f}, 0.65f, 0.0f, {1.0f, 0.38f, 0.48f}));
  s.objects.push_back(object("obj_lamp", "Diner Streetlamp", Cylinder{0.12f, 4.5f}, {-3.2f, 2.25f, -2.8f}, 0.0f,
                             {0.35f, 0.36f, 0.38f}, 0.5f, 0.8f, {0.95f, 0.78f, 0.25f}));

  s.lights = {
      SceneLight{"light_key", "Warm Streetlamp Key", LightKind::Point, {-2.8f, 4.4f, -2.2f}, {0.4f, -0.8f, 0.4f},
                 {1.0f, 0.76f, 0.48f}, 2.2f, 14.0f, true},
      SceneLight{"light_rim", "Cool Moonlight Rim", LightKind::Directional, {6.0f, 7.0f, 5.0f},
                 {-0.55f, -0.65f, -0.52f}, {0.48f, 0.68f, 1.0f}, 1.15f, 100.0f, true},
  };
  s.previs_seen = false;
  return s;
}

}  // namespace ov_3d::scene

/*
 * Looks objects up by id, poses them through evaluate_pose and does the height arithmetic for
 * framing, placing and checking. The three tools share one order: find, compute into locals,
 * refuse non-finite results, and only then write, so an error return leaves the scene untouched.
 * Positions are shape centres, which is why half heights turn up throughout. A plane has a
 * thickness for placing but no box for the check, so the two size functions differ there.
 */
#include "ov/scene3d/spatial.hpp"

#include <cmath>
#include <initializer_list>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace ov_3d::spatial {

using math::Vec3;
using scene::Scene3D;
using scene::SceneObject;

namespace {

// The first object with exactly this id, in list order.
SceneObject* find_object(Scene3D& scene, std::string_view id) {
  // The pointer goes into scene.objects and holds only while that list is not resized; the tools
  // here change objects in place.
  for (auto& o : scene.objects)
    if (o.id == id) return &o;
  return nullptr;
}

size_t index_of(const Scene3D& scene, const SceneObject* o) { return static_cast<size_t>(o - scene.objects.data()); }

// Full extents of the axis-aligned box around an object's centre (rotation ignored);
// nothing for a plane, which the check skips.
std::optional<Vec3> shape_extents(const scene::ObjectShape& shape) {
  struct V {
    std::optional<Vec3> operator()(const scene::Box& b) const { return b.size; }
    std::optional<Vec3> operator()(const scene::Plane&) const { return std::nullopt; }
    std::optional<Vec3> operator()(const scene::Cylinder& c) const {
      return Vec3{2.0f * c.radius, c.height, 2.0f * c.radius};
    }
    std::optional<Vec3> operator()(const scene::Mannequin& m) const { return Vec3{0.48f, m.height_m, 0.28f}; }
    std::optional<Vec3> operator()(const scene::GltfRef& g) const { return g.bounds_m; }
  };
  // std::visit needs an overload for each shape kind, so a kind added to ObjectShape must get one
  // here and in shape_height before this compiles.
  return std::visit(V{}, shape);
}

// A number the scene would be given must be finite: a non-finite one is written as null,
// and a stored scene holding null no longer reads back.
std::optional<std::string> non_finite(std::initializer_list<std::pair<float, std::string_view>> values,
                                      std::string_view prefix) {
  for (const auto& [v, what] : values)
    if (!std::isfinite(v)) return fmt::format("{}{} must be a finite number", prefix, what);
  return std::nullopt;
}

}  // namespace

float shape_height(const scene::ObjectShape& shape) {
  struct V {
    float operator()(const scene::Box& b) const { return b.size.y; }
    float operator()(const scene::Plane&) const { return 0.04f; }
    float operator()(const scene::Cylinder& c) const { return c.height; }
    float operator()(const scene::Mannequin& m) const { return m.height_m; }
    float operator()(const scene::GltfRef& g) const { return g.bounds_m.y; }
  };
  return std::visit(V{}, shape);
}

ToolResult frame_subject(Scene3D& scene, std::string_view subject_id, float focal_length_mm, float distance_m,
                         float time_secs) {
  // A lens of no length, or a camera at or behind the subject, frames nothing. (A value that
  // is no number at all is refused below, as not finite.)
  if (focal_length_mm <= 0.0f) return std::unexpected(std::string("focal_length_mm must be positive"));
  if (distance_m <= 0.0f) return std::unexpected(std::string("distance_m must be positive"));
  SceneObject* subject = find_object(scene, subject_id);
  if (!subject) return std::unexpected(fmt::format("Subject '{}' not found", subject_id));
  Vec3 p = subject->evaluate_pose(time_secs).position;

  // For a subject at (1.6, 0.86, 1.4) and a distance of 3 the camera key stands at (1.6, 1.21,
  // 4.4) and looks straight at the subject's position.
  scene::CameraKey key;
  key.time_secs = time_secs;
  key.position = {p.x, p.y + 0.35f, p.z + std::fmax(distance_m, 1.0f)};
  key.target = p;
  key.focal_length_mm = focal_length_mm;
  // With a single key there is no stretch to ease, so this value does not affect the pose.
  key.easing = scene::Easing::EaseInOut;
  float focus = std::fmax(distance_m, 0.5f);

  // Checking the computed position also covers the target: the y and z sums are finite only if the
  // subject's own y and z are. Index 0 fits because the new list holds just this key.
  if (auto bad = non_finite({{key.time_secs, "time_secs"},
                             {key.position.x, "position.x"},
                             {key.position.y, "position.y"},
                             {key.position.z, "position.z"},
                             {key.focal_length_mm, "focal_length_mm"}},
                            "camera.agent_keys[0]."))
    return std::unexpected(std::move(*bad));
  if (auto bad = non_finite({{focus, "focus_distance_m"}}, "camera.")) return std::unexpected(std::move(*bad));

  scene.camera.agent_keys.assign(1, key);
  scene.camera.focus_distance_m = focus;
  return fmt::format("Framed '{}' at {:.0f}mm from {:.2f}m", subject->name, focal_length_mm, distance_m);
}

ToolResult place_on_floor(Scene3D& scene, std::string_view object_id) {
  SceneObject* o = find_object(scene, object_id);
  if (!o) return std::unexpected(fmt::format("Object '{}' not found", object_id));
  // Half the height, as the position is the centre: 1.35 m gives 0.675, and a plane gives 0.02.
  float y = shape_height(o->shape) / 2.0f;
  if (auto bad = non_finite({{y, "base_position.y"}}, fmt::format("objects[{}].", index_of(scene, o))))
    return std::unexpected(std::move(*bad));
  o->base_position.y = y;
  // evaluate_pose adds this offset to the position, so a leftover y would lift or sink the object.
  // The x and z offsets are kept.
  o->director_offset.y = 0.0f;
  return fmt::format("Placed '{}' flush on floor (y = {:.3f}m)", o->name, y);
}

ToolResult place_on_surface(Scene3D& scene, std::string_view object_id, std::string_view surface_id) {
  const SceneObject* surface = find_object(scene, surface_id);
  if (!surface) return std::unexpected(fmt::format("Surface '{}' not found", surface_id));
  // The surface as staged at the start, whatever time the caller is looking at.
  Vec3 s = surface->evaluate_pose(0.0f).position;
  float hs = shape_height(surface->shape);
  std::string surface_name = surface->name;

  SceneObject* o = find_object(scene, object_id);
  if (!o) return std::unexpected(fmt::format("Object '{}' not found", object_id));
  // Compares the objects found, not the ids. Without this, y would come out one full height above
  // the object's own centre.
  if (o == surface) return std::unexpected(fmt::format("Object '{}' cannot be placed on itself", object_id));
  float ho = shape_height(o->shape);
  // From the surface's centre to its top, then on to the object's centre. A 1.72 m figure on the
  // demo sedan gets 0.675 + 0.675 + 0.86 = 2.21.
  float y = s.y + hs / 2.0f + ho / 2.0f;
  if (auto bad = non_finite({{s.x, "base_position.x"}, {y, "base_position.y"}, {s.z, "base_position.z"}},
                            fmt::format("objects[{}].", index_of(scene, o))))
    return std::unexpected(std::move(*bad));
  // s already includes the surface's director offset, so the object's own offset is cleared to
  // leave it centred over the surface.
  o->base_position = {s.x, y, s.z};
  o->director_offset = {0.0f, 0.0f, 0.0f};
  return fmt::format("Placed '{}' on top of '{}' (y = {:.3f}m)", o->name, surface_name, y);
}

std::vector<StagingFact> check_staging_facts(const Scene3D& scene, float time_secs) {
  Vec3 cam = scene.camera.evaluate(time_secs).position;
  std::vector<StagingFact> facts;
  for (const auto& o : scene.objects) {
    std::optional<Vec3> ext = shape_extents(o.shape);
    if (!ext) continue;
    Vec3 c = o.evaluate_pose(time_secs).position;
    float bottom = c.y - ext->y / 2.0f;
    // Gaps of up to 3 cm either way pass. A 1 m tall box centred at y = 0.6 has its bottom at 0.1
    // and is reported as floating.
    if (bottom > 0.03f)
      facts.push_back({"warning", "floor_contact",
                       fmt::format("'{}' is floating {:.2f}m above the floor (y=0)", o.name, bottom)});
    else if (bottom < -0.03f)
      facts.push_back({"warning", "floor_contact",
                       fmt::format("'{}' is sunk {:.2f}m below the floor (y=0)", o.name, -bottom)});
    // The box grows by 0.15 m on each side, and the camera must be within it on all three axes.
    // For a cylinder of radius 0.12 that means less than 0.27 m from the centre in x and in z.
    if (std::fabs(cam.x - c.x) < ext->x / 2.0f + 0.15f && std::fabs(cam.y - c.y) < ext->y / 2.0f + 0.15f &&
        std::fabs(cam.z - c.z) < ext->z / 2.0f + 0.15f)
      facts.push_back(
          {"warning", "camera_collision", fmt::format("Camera is inside or clipping through '{}'", o.name)});
  }
  if (facts.empty())
    facts.push_back({"ok", "staging",
                     fmt::format("All {} object(s) grounded cleanly; camera clear at ({:.2f}, {:.2f}, {:.2f})m",
                                 scene.objects.size(), cam.x, cam.y, cam.z)});
  return facts;
}

}  // namespace ov_3d::spatial

#pragma once
// Staging tools: point the camera at an object, stand objects on the floor or on each other,
// and check the scene for floating or sunk objects and a camera inside an object.
// The tools change the scene they are given (the caller stores it); the check reads only.
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ov/core/json.hpp"
#include "ov/scene3d/scene.hpp"

namespace ov_3d::spatial {

// One finding of the staging check.
struct StagingFact {
  std::string severity;  // "warning", or "ok" for the all-clear summary
  std::string category;  // "floor_contact", "camera_collision" or "staging"
  std::string message;

  friend bool operator==(const StagingFact&, const StagingFact&) = default;
  static constexpr std::string_view json_name = "StagingFact";
  static auto json_fields() {
    using ov_core::json::field;
    return std::tuple{field("severity", &StagingFact::severity), field("category", &StagingFact::category),
                      field("message", &StagingFact::message)};
  }
};

// A one-line summary for the caller to show, or the failure's message (the scene unchanged).
using ToolResult = std::expected<std::string, std::string>;

// The full vertical extent of a shape (a plane counts as 0.04 m thick).
float shape_height(const scene::ObjectShape& shape);

// Replaces the camera's keys by one key at `time_secs` looking at the subject's pose from
// max(distance, 1) m in front (+z) and 0.35 m above; focus distance becomes max(distance, 0.5).
// A focal length or distance that is not positive is refused.
ToolResult frame_subject(scene::Scene3D& scene, std::string_view subject_id, float focal_length_mm, float distance_m,
                         float time_secs);
// Puts the object's base centre at half its height and zeroes the y of its director offset.
ToolResult place_on_floor(scene::Scene3D& scene, std::string_view object_id);
// Stands the object on the surface object as the surface is posed at time 0. An object is
// never its own surface.
ToolResult place_on_surface(scene::Scene3D& scene, std::string_view object_id, std::string_view surface_id);
// Floor contact and camera collision findings at a time, in object order; never empty.
std::vector<StagingFact> check_staging_facts(const scene::Scene3D& scene, float time_secs);

}  // namespace ov_3d::spatial

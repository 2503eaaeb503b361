// The project's one stored 3D previs scene.
#include "ov/project/columns.hpp"
#include "ov/project/store.hpp"

namespace ov_core::storage {

// The table is used as a single slot under the fixed id 'default', the same key that
// save_scene_3d_json writes. An empty optional means no scene was saved yet.
CoreResult<std::optional<std::string>> ProjectStore::load_scene_3d_json() {
  return conn_.query_optional<std::string>("SELECT scene_json FROM scene_3d_state WHERE id = 'default'", {},
                                           [](const Row& r) { return r.text(0); });
}

CoreResult<std::optional<ov_3d::scene::Scene3D>> ProjectStore::load_scene_3d() {
  auto text = load_scene_3d_json();
  if (!text) return std::unexpected(text.error());
  // No stored scene is a success with an empty optional, kept apart from stored text that fails to
  // parse, which is an error.
  if (!*text) return std::optional<ov_3d::scene::Scene3D>{};
  auto scene = ov_3d::scene::Scene3D::from_json_str(**text);
  if (!scene) return std::unexpected(json::to_core(scene.error()));
  return std::optional<ov_3d::scene::Scene3D>(std::move(*scene));
}

// The first save inserts the row and later ones replace its text and time in place. The text is
// stored as given, without being parsed.
CoreResult<void> ProjectStore::save_scene_3d_json(const std::string& text) {
  return conn_.execute(
      "INSERT INTO scene_3d_state (id, scene_json, updated_at) VALUES ('default', ?1, ?2) ON CONFLICT(id) DO UPDATE SET "
      "scene_json = excluded.scene_json, updated_at = excluded.updated_at",
      {sql_text(text), sql_text(instant_text(clock_.now()))});
}

CoreResult<void> ProjectStore::save_scene_3d(const ov_3d::scene::Scene3D& scene) {
  // A non-finite number would be written as null and the stored scene would no longer load.
  auto text = scene.serialize_checked();
  if (!text) return std::unexpected(json::to_core(text.error()));
  return save_scene_3d_json(*text);
}

}  // namespace ov_core::storage

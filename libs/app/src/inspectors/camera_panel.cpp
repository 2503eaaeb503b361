// The 3D camera panel of the inspector, shown while the viewer is in its 3D view: the lens,
// the director's layer over the agents' camera keys, each light's intensity, and the staging
// checks at the playhead. It edits the app's copy of the scene; the right panel saves it.
#include <imgui.h>

#include "ov/app/app.hpp"
#include "ov/app/inspectors.hpp"
#include "ov/scene3d/spatial.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app::inspectors {

namespace {
constexpr ImU32 kFactOk = theme::rgba(0x489c7cffu);
constexpr ImU32 kFactWarn = theme::rgba(0xba8c44ffu);
}  // namespace

void draw_camera_panel(OrvaneApp& app, float playhead_secs, bool& changed) {
  auto& scene = app.scene;
  auto& cam = scene.camera;
  theme::section_heading("3D Cinema Camera · R14");
  // Without an override the slider follows the keys' focal length as the playhead moves.
  float focal = cam.director_focal_override_mm.value_or(cam.evaluate(playhead_secs).lens.focal_length_mm);
  if (theme::pro_slider("Focal Length (mm)", focal, 18.0f, 135.0f)) {
    cam.director_focal_override_mm = focal;
    changed = true;
  }
  changed |= theme::pro_slider("Aperture (f-stop)", cam.f_stop, 1.4f, 16.0f);
  changed |= theme::pro_slider("Focus Distance (m)", cam.focus_distance_m, 0.5f, 25.0f);

  theme::section_heading("Director Layer Offset · R30");
  changed |= theme::pro_slider("Cam Offset X (m)", cam.director_pos_offset.x, -5.0f, 5.0f);
  changed |= theme::pro_slider("Cam Offset Y (m)", cam.director_pos_offset.y, -3.0f, 3.0f);
  changed |= theme::pro_slider("Cam Offset Z (m)", cam.director_pos_offset.z, -5.0f, 5.0f);
  if (ImGui::Button("Reset Director Camera Layer")) {
    cam.director_pos_offset = {};
    cam.director_focal_override_mm.reset();
    changed = true;
  }
  ov_app::ui::record_item("Reset Director Camera Layer");

  theme::section_heading("Full Lighting Set · R29");
  for (auto& light : scene.lights) {
    ImGui::PushID(light.id.c_str());
    changed |= theme::pro_slider(light.name, light.intensity, 0.0f, 5.0f);
    ImGui::PopID();
  }

  theme::section_heading("Staging Fact Checks · R55");
  ImGui::PushTextWrapPos(0.0f);
  for (const auto& fact : ov_3d::spatial::check_staging_facts(scene, playhead_secs)) {
    theme::label("● " + fact.message, fact.severity == "ok" ? kFactOk : kFactWarn);
    ov_app::ui::record_item("staging fact");
  }
  ImGui::PopTextWrapPos();
}

}  // namespace ov_app::inspectors

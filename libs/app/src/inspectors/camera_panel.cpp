// The 3D camera panel of the inspector, shown while the viewer is in its 3D view. Until the
// panel's lens, director-layer and lighting controls are built, its heading and what it will
// hold.
#include <imgui.h>

#include "ov/app/app.hpp"
#include "ov/app/inspectors.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app::inspectors {

void draw_camera_panel(OrvaneApp&, float, bool&) {
  theme::section_heading("3D Cinema Camera · R14");
  theme::label("Lens, director layer and lights of the 3D camera.", theme::COLOR_TEXT_FAINT);
}

}  // namespace ov_app::inspectors

// The viewer panel. Until the viewer is built: its header bar with the fill button.
#include <imgui.h>

#include "fill_button.hpp"
#include "ov/app/screens.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app {

void draw_viewer_panel(OrvaneApp& app, std::vector<Command>&) {
  theme::panel_header_bar([&] {
    theme::label("Viewer", theme::COLOR_TEXT_DIM);
    theme::align_right(24.0f);
    fill_button(app, kPanelViewer);
  });
}

}  // namespace ov_app

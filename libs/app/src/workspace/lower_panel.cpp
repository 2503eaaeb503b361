// The lower panel: its header with the four view tabs and the fill button. The views themselves
// (timeline, canvas, bin, curves) are drawn below it once they are built.
#include <imgui.h>

#include "fill_button.hpp"
#include "ov/app/screens.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app {

void draw_lower_panel(OrvaneApp& app, std::vector<Command>&) {
  theme::panel_header_bar([&] {
    const char* tabs[] = {"Timeline", "Canvas", "Bin", "Curves"};
    for (uint8_t i = 0; i < 4; ++i) {
      if (i > 0) ImGui::SameLine(0.0f, 4.0f);
      if (theme::header_tab(tabs[i], app.lower_view == i)) app.lower_view = i;
    }
    theme::align_right(24.0f);
    fill_button(app, kPanelLower);
  });
}

}  // namespace ov_app

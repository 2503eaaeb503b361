// The right panel: its header with the Options and renders tabs and the fill button. The
// inspector and the job list are drawn below it once they are built.
#include <imgui.h>

#include "fill_button.hpp"
#include "ov/app/screens.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app {

void draw_right_panel(OrvaneApp& app, std::vector<Command>&) {
  theme::panel_header_bar([&] {
    if (theme::header_tab("Options", !app.show_job_queue)) app.show_job_queue = false;
    ImGui::SameLine(0.0f, 4.0f);
    if (theme::header_tab("Renders", app.show_job_queue)) app.show_job_queue = true;
    theme::align_right(24.0f);
    fill_button(app, kPanelRight);
  });
}

}  // namespace ov_app

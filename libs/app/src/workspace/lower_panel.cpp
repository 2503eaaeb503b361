// The lower panel: its header with the four view tabs (the bin tab counting unseen items) and
// the fill button, then the current view in a frame with a 10-point margin.
#include <imgui.h>

#include "fill_button.hpp"
#include "list_count.hpp"
#include "ov/app/frame_logic.hpp"
#include "ov/app/screens.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app {

std::string bin_tab_label(const OpenProject* project) {
  const size_t unseen = project ? list_count(*project, project->bin_media, project->versions.media,
                                             [](const auto& m) { return m.unseen; })
                                : 0;
  return unseen > 0 ? "Bin (" + std::to_string(unseen) + ")" : std::string("Bin");
}

void draw_lower_panel(OrvaneApp& app, std::vector<Command>& commands) {
  const std::string bin_label = bin_tab_label(app.project.get());
  theme::panel_header_bar([&] {
    const std::string tabs[] = {"Timeline", "Canvas", bin_label, "Curves"};
    for (uint8_t i = 0; i < 4; ++i) {
      if (i > 0) ImGui::SameLine(0.0f, 4.0f);
      if (theme::header_tab(tabs[i], app.lower_view == i)) app.lower_view = i;
    }
    theme::align_right(24.0f);
    fill_button(app, kPanelLower);
  });
  if (!app.project) return;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10.0f, 10.0f));
  ImGui::BeginChild("##lower_view", ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  ImGui::PopStyleVar();
  const ImVec2 region = ImGui::GetContentRegionAvail();
  OpenProject& p = *app.project;
  switch (app.lower_view) {
    case kLowerTimeline:
      // Without a selected timeline the panel stays empty below its header.
      if (p.selected_timeline) draw_timeline_tab(app, p, region, commands);
      break;
    case kLowerCanvas: draw_canvas_tab(app, p, region, commands); break;
    case kLowerBin: draw_bin_tab(app, p, region, commands); break;
    case kLowerCurves: draw_curves_tab(app, p, region, commands); break;
    default: break;
  }
  ImGui::EndChild();
}

}  // namespace ov_app

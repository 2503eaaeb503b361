// The right panel: its header with the Options and renders tabs (counting jobs awaiting
// approval) and the fill button, then the body in a frame with a 10-point margin.
#include <imgui.h>

#include "fill_button.hpp"
#include "list_count.hpp"
#include "ov/app/screens.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app {

std::string renders_tab_label(const OpenProject* project) {
  const size_t pending = project ? list_count(*project, project->jobs, project->versions.jobs,
                                              [](const auto& j) {
                                                return j.status == ov_core::model::JobStatus::PendingApproval;
                                              })
                                 : 0;
  return pending > 0 ? "Renders (" + std::to_string(pending) + ")" : std::string("Renders");
}

void draw_right_panel(OrvaneApp& app, std::vector<Command>& commands) {
  const std::string renders = renders_tab_label(app.project.get());
  theme::panel_header_bar([&] {
    if (theme::header_tab("Options", !app.show_job_queue)) app.show_job_queue = false;
    ImGui::SameLine(0.0f, 4.0f);
    if (theme::header_tab(renders, app.show_job_queue)) app.show_job_queue = true;
    theme::align_right(24.0f);
    fill_button(app, kPanelRight);
  });
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10.0f, 10.0f));
  ImGui::BeginChild("##right_body", ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  ImGui::PopStyleVar();
  draw_right_panel_body(app, ImGui::GetContentRegionAvail(), commands);
  ImGui::EndChild();
}

}  // namespace ov_app

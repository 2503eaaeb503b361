// The right panel: its header with the Options and renders tabs (counting jobs awaiting
// approval) and the fill button, then the body in a frame with a 10-point margin.
#include <imgui.h>

#include "fill_button.hpp"
#include "ov/app/screens.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app {

std::string renders_tab_label(const OpenProject* project) {
  // Drawn every frame over every job: counted again only when the jobs changed.
  struct Counted {
    const OpenProject* project = nullptr;
    const void* list = nullptr;
    size_t size = 0;
    uint64_t version = 0;
    size_t pending = 0;
  };
  static thread_local Counted counted;
  size_t pending = 0;
  if (project) {
    const Counted now{project, project->jobs.data(), project->jobs.size(), project->versions.jobs, 0};
    if (counted.project != now.project || counted.list != now.list || counted.size != now.size ||
        counted.version != now.version) {
      counted = now;
      for (const auto& j : project->jobs)
        counted.pending += j.status == ov_core::model::JobStatus::PendingApproval ? 1 : 0;
    }
    pending = counted.pending;
  }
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

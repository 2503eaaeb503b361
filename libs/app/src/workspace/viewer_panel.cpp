// The viewer panel: its header bar with the fill button, then the viewer host below it.
#include <imgui.h>

#include "fill_button.hpp"
#include "ov/app/frame_logic.hpp"
#include "ov/app/screens.hpp"
#include "ov/ui/theme.hpp"
#include "placeholder.hpp"

namespace ov_app {

void draw_viewer_panel(OrvaneApp& app, std::vector<Command>& commands) {
  theme::panel_header_bar([&] {
    theme::label("Viewer", theme::COLOR_TEXT_DIM);
    theme::align_right(24.0f);
    fill_button(app, kPanelViewer);
  });
  draw_viewer_host(app, ImGui::GetContentRegionAvail(), commands);
}

// The viewer (picture of the cut, 3D view, marks, transport) is drawn here. Until it is built:
// a 16:9 frame, letterboxed in the panel, with the playhead's time.
void draw_viewer_host(OrvaneApp& app, ImVec2 region, std::vector<Command>&) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float margin = 12.0f;
  const ImVec2 avail(std::max(region.x - 2 * margin, 1.0f), std::max(region.y - 2 * margin, 1.0f));
  const float aspect = 16.0f / 9.0f;
  ImVec2 size = avail.x / avail.y > aspect ? ImVec2(avail.y * aspect, avail.y) : ImVec2(avail.x, avail.x / aspect);
  const ImVec2 min(at.x + margin + (avail.x - size.x) * 0.5f, at.y + margin + (avail.y - size.y) * 0.5f);
  const ImVec2 max(min.x + size.x, min.y + size.y);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(min, max, theme::COLOR_BG_DEEP);
  dl->AddRect(min, max, theme::COLOR_LINE);
  std::string detail = "No timeline";
  if (app.project) {
    if (const auto* t = app.project->selected_timeline_record()) {
      char buf[64];
      std::snprintf(buf, sizeof buf, " \xC2\xB7 %.2f s", app.timeline_ui.playhead_secs);
      detail = t->name + " \xC2\xB7 " + fps_label(*t) + " fps" + buf;
    }
  }
  ImGui::SetCursorScreenPos(min);
  view_placeholder("Viewer", detail, size);
}

}  // namespace ov_app

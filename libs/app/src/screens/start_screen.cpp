// The start screen. Until project creation and opening are built it lists the account and the
// recent projects; the status line comes from the state.
#include <imgui.h>

#include "ov/app/app.hpp"
#include "ov/app/screens.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app {

void draw_start_screen(OrvaneApp& app) {
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float width = 520.0f;
  ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX() + std::max(0.0f, (avail.x - width) * 0.5f),
                             ImGui::GetCursorPosY() + std::max(0.0f, avail.y * 0.18f)));
  ImGui::BeginGroup();
  ImGui::PushFont(theme::font(theme::FontRole::Heading));
  theme::label("Projects");
  ImGui::PopFont();
  if (app.config.session) theme::label(app.config.session->email, theme::COLOR_TEXT_DIM);
  ImGui::Dummy(ImVec2(width, 4.0f));
  theme::section_heading("Recent");
  if (app.config.recent_projects.empty()) theme::label("No recent projects", theme::COLOR_TEXT_FAINT);
  for (const auto& p : app.config.recent_projects) {
    ImGui::PushID(p.c_str());
    theme::label(p, theme::COLOR_TEXT);
    ImGui::PopID();
  }
  if (app.status) {
    ImGui::Dummy(ImVec2(width, 8.0f));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    theme::label(*app.status, theme::COLOR_TEXT_DIM);
    ImGui::PopTextWrapPos();
  }
  ImGui::EndGroup();
  ov_app::ui::record_item("start screen");
}

}  // namespace ov_app

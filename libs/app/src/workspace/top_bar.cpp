// The top bar's contents. Until the bar is built it shows the product's name and the status.
#include <imgui.h>

#include "ov/app/app.hpp"
#include "ov/app/screens.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app {

TopBarResult draw_top_bar(OrvaneApp& app) {
  TopBarResult r;
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (ImGui::GetContentRegionAvail().y - ImGui::GetTextLineHeight()) * 0.5f);
  theme::label("Orvane");
  if (app.status) {
    ImGui::SameLine(0.0f, 24.0f);
    theme::label(*app.status, theme::COLOR_TEXT_DIM);
  }
  return r;
}

}  // namespace ov_app

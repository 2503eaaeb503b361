#pragma once
// A panel area's placeholder until its view is built: a faint name and one line of what the
// view will show, centred in the region.
#include <imgui.h>

#include <string_view>

#include "ov/ui/item_rects.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app {

inline void view_placeholder(std::string_view name, std::string_view detail, ImVec2 region) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 max(at.x + region.x, at.y + region.y);
  const ImVec2 ns = ImGui::CalcTextSize(name.data(), name.data() + name.size());
  const ImVec2 ds = ImGui::CalcTextSize(detail.data(), detail.data() + detail.size());
  const float cy = at.y + region.y * 0.5f;
  dl->AddText(ImVec2(at.x + (region.x - ns.x) * 0.5f, cy - ns.y - 2.0f), theme::COLOR_TEXT_DIM, name.data(),
              name.data() + name.size());
  dl->AddText(ImVec2(at.x + (region.x - ds.x) * 0.5f, cy + 2.0f), theme::COLOR_TEXT_FAINT, detail.data(),
              detail.data() + detail.size());
  ov_app::ui::record_rect(name, at, max);
  ImGui::Dummy(ImVec2(std::max(region.x, 1.0f), std::max(region.y, 1.0f)));
}

}  // namespace ov_app

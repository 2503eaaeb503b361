#pragma once
// A framed card for the manager pages: a filled, rounded, bordered frame around what `body`
// draws, with an inner margin on every side, followed by 6 points of space.
#include <functional>

#include <imgui.h>

namespace ov_app::managers {

inline void card(ImU32 fill, ImU32 border, float margin, const std::function<void(float inner_width)>& body) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float inner = width - 2.0f * margin;
  ImGui::SetCursorScreenPos(ImVec2(top.x + margin, top.y + margin));
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner);
  body(inner);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + margin;
  ImGui::SetCursorScreenPos(ImVec2(top.x, bottom));
  ImGui::Dummy(ImVec2(width, 0.0f));
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(top, ImVec2(top.x + width, bottom), fill, 6.0f);
  dl->AddRect(top, ImVec2(top.x + width, bottom), border, 6.0f, 0, 1.0f);
  dl->ChannelsMerge();
  ImGui::Dummy(ImVec2(0.0f, 6.0f));
}

// Moves the cursor so that an item `width` wide ends at the right edge `right` (screen x).
inline void right_align(float right, float width) {
  ImGui::SameLine();
  const float x = right - width;
  if (x > ImGui::GetCursorScreenPos().x) ImGui::SetCursorScreenPos(ImVec2(x, ImGui::GetCursorScreenPos().y));
}

inline float button_width(const char* label) {
  return ImGui::CalcTextSize(label, nullptr, true).x + ImGui::GetStyle().FramePadding.x * 2.0f;
}

}  // namespace ov_app::managers

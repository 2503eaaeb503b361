#include "widget_id.hpp"

#include <imgui.h>

namespace ov_app::ui::detail {

void push_shared_widget_id(std::string_view text) {
  ImGui::PushID(text.data(), text.data() + text.size());
  // The count lives in the window's storage beside the frame it belongs to, so it starts again
  // at 0 in every frame (and in every ImGui context: each has its own windows).
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID frame_key = ImGui::GetID("##shared_widget_frame");
  const ImGuiID count_key = ImGui::GetID("##shared_widget_count");
  const int frame = ImGui::GetFrameCount();
  const int earlier = storage->GetInt(frame_key, -1) == frame ? storage->GetInt(count_key, 0) : 0;
  storage->SetInt(frame_key, frame);
  storage->SetInt(count_key, earlier + 1);
  ImGui::PushID(earlier);
}

void pop_shared_widget_id() {
  ImGui::PopID();
  ImGui::PopID();
}

}  // namespace ov_app::ui::detail

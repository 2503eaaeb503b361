// The History drawer: every recorded change, newest first, with a selective Revert per entry.
#include <imgui.h>

#include "ov/app/app.hpp"
#include "ov/app/screens.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app {

std::optional<ov_core::ids::HistoryEntryId> draw_history_drawer(OrvaneApp& app) {
  std::optional<ov_core::ids::HistoryEntryId> revert;
  ImGui::SetNextWindowSize(ImVec2(420.0f, 0.0f), ImGuiCond_FirstUseEver);
  if (ImGui::Begin("History (Ctrl+Z undoes batch \xC2\xB7 selective revert)###history_drawer", nullptr,
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse)) {
    if (app.project) {
      ImGui::BeginChild("##history_rows", ImVec2(0.0f, 320.0f), false);
      const ImU32 grey = theme::COLOR_TEXT_FAINT;
      for (const auto& entry : app.project->history) {
        // Each row's widgets are told apart by the entry's id, so a Revert click acts on its
        // own row's entry.
        const std::string& id = entry.id.str();
        ImGui::PushID(id.c_str(), id.c_str() + id.size());
        theme::label(entry.actor.is_human() ? "You" : "\xE2\x97\x8F Agent", entry.reverted ? grey : theme::COLOR_READY);
        ImGui::SameLine();
        theme::label(entry.summary);
        if (entry.reverted) {
          const float w = ImGui::CalcTextSize("Reverted").x;
          ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - w));
          theme::label("Reverted", grey);
        } else {
          const float w = ImGui::CalcTextSize("Revert").x + ImGui::GetStyle().FramePadding.x * 2.0f;
          ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - w));
          if (ImGui::SmallButton("Revert")) revert = entry.id;
          ov_app::ui::record_item("Revert");
        }
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 6.0f));
        ImGui::Separator();
        ImGui::PopStyleVar();
        ImGui::PopID();
      }
      ImGui::EndChild();
    }
  }
  ImGui::End();
  return revert;
}

}  // namespace ov_app

// The History drawer: every recorded change, newest first, with a selective Revert per entry.
// The rows in view are drawn and older rows are paged in from the hub as the list reaches them.
#include <algorithm>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "ov/app/app.hpp"
#include "ov/app/screens.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/rows_in_view.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app {

namespace {

constexpr const char* kTitle = "History (Ctrl+Z undoes batch \xC2\xB7 selective revert)###history_drawer";
constexpr float kMaxRowsHeight = 320.0f;
constexpr float kSeparatorSpacing = 6.0f;

}  // namespace

std::optional<ov_core::ids::HistoryEntryId> draw_history_drawer(OrvaneApp& app) {
  std::optional<ov_core::ids::HistoryEntryId> revert;
  // The width is the person's (420 at first); the height follows the rows, so a short history
  // leaves no empty band and a growing one never scrolls the window around its own list.
  float width = 420.0f;
  if (const ImGuiWindow* shown = ImGui::FindWindowByName(kTitle)) width = shown->SizeFull.x;
  ImGui::SetNextWindowSize(ImVec2(width, 0.0f), ImGuiCond_Always);
  if (ImGui::Begin(kTitle, nullptr, ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse)) {
    if (app.project && !app.project->history.empty()) {
      // A row is its text (one line, unless an agent's summary holds line breaks; the small
      // button has no frame padding), the spacing after it and the separator's: the list is as
      // high as its rows, up to 320 points, and then it scrolls. Only the rows in view are
      // drawn: where each row starts comes from those heights, and the list's full height is
      // kept so that the scroll bar stays true.
      const auto& history = app.project->history;
      const float gaps = ImGui::GetStyle().ItemSpacing.y + kSeparatorSpacing;
      const float line = ImGui::GetTextLineHeight();
      std::vector<float> tops(history.size() + 1);
      tops[0] = 0.0f;
      for (size_t i = 0; i < history.size(); ++i) {
        const std::string& s = history[i].summary;
        const float text = s.find('\n') == std::string::npos ? line : ImGui::CalcTextSize(s.data(), s.data() + s.size()).y;
        tops[i + 1] = tops[i] + std::max(text, line) + gaps;
      }
      ImGui::BeginChild("##history_rows", ImVec2(0.0f, std::min(tops.back(), kMaxRowsHeight)), false);
      const ImU32 grey = theme::COLOR_TEXT_FAINT;
      const ui::RowRange drawn = ui::draw_rows_in_view(tops, [&](size_t i) {
        const auto& entry = history[i];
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
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, kSeparatorSpacing));
        ImGui::Separator();
        ImGui::PopStyleVar();
        ImGui::PopID();
      });
      // The last row held is in view: the older ones are paged in for the next frame.
      const bool at_end = drawn.end == history.size();
      ImGui::EndChild();
      if (at_end && app.project->history_has_older) app.project->load_older_history();
      ov_app::ui::record_item("history_rows");
    }
    ov_app::ui::record_rect("history_drawer", ImGui::GetWindowPos(),
                            ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowWidth(),
                                   ImGui::GetWindowPos().y + ImGui::GetWindowHeight()));
  }
  ImGui::End();
  return revert;
}

}  // namespace ov_app

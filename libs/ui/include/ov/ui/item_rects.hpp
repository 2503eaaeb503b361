#pragma once
// Items' rectangles by name, for tests that drive the UI.
//
// ImGui 1.86 can't look a widget's rectangle up by id, so a view names the items a test needs
// right after drawing them:
//
//     if (ImGui::Button("Create")) ...;
//     ov_app::ui::record_item("Create");            // the button's rectangle
//
// The shared widgets (pro_slider, pro_toggle, header_tab, icon_button) record themselves under
// their label or hover text. Recording costs nothing when no recorder is installed, which is
// always the case outside tests. Names may repeat (a list of records, one per record id): the
// recorder keeps every occurrence in drawing order.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace ov_app::ui {

struct ItemRect {
  std::string name;
  ImVec2 min;
  ImVec2 max;
  ImVec2 center() const { return ImVec2((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f); }
  float width() const { return max.x - min.x; }
  float height() const { return max.y - min.y; }
};

// What one frame recorded. Installed by the UI test driver; one at a time, UI thread only.
class ItemRecorder {
 public:
  void clear() { items_.clear(); }
  void add(std::string_view name, ImVec2 min, ImVec2 max) { items_.push_back({std::string(name), min, max}); }
  // The n-th item of that name in drawing order.
  std::optional<ItemRect> find(std::string_view name, size_t nth = 0) const;
  size_t count(std::string_view name) const;
  const std::vector<ItemRect>& items() const { return items_; }

 private:
  std::vector<ItemRect> items_;
};

// Installs `recorder` (nullptr: none) and returns the previous one.
ItemRecorder* set_item_recorder(ItemRecorder* recorder);
bool recording_items();

// Records the last drawn item's rectangle (ImGui::GetItemRectMin/Max) under `name`.
void record_item(std::string_view name);
// Records an explicit rectangle (a painted area that is not an ImGui item).
void record_rect(std::string_view name, ImVec2 min, ImVec2 max);

}  // namespace ov_app::ui

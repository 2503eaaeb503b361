/*
 * Sends the rectangles of drawn widgets, keyed by name, to the installed recorder; with none
 * installed the record calls return at once. set_item_recorder hands back the previous recorder so
 * that a nested user can restore it.
 */
#include "ov/ui/item_rects.hpp"

namespace ov_app::ui {

namespace {
ItemRecorder* g_recorder = nullptr;  // UI thread only
}

// nth counts matches from 0: with two items of one name, 1 gives the second and 2 gives nothing.
std::optional<ItemRect> ItemRecorder::find(std::string_view name, size_t nth) const {
  for (const ItemRect& r : items_) {
    if (r.name != name) continue;
    if (nth == 0) return r;
    --nth;
  }
  return std::nullopt;
}

size_t ItemRecorder::count(std::string_view name) const {
  size_t n = 0;
  for (const ItemRect& r : items_) n += r.name == name ? 1 : 0;
  return n;
}

ItemRecorder* set_item_recorder(ItemRecorder* recorder) {
  ItemRecorder* previous = g_recorder;
  g_recorder = recorder;
  return previous;
}

bool recording_items() { return g_recorder != nullptr; }

void record_item(std::string_view name) {
  if (g_recorder == nullptr) return;
  g_recorder->add(name, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

void record_rect(std::string_view name, ImVec2 min, ImVec2 max) {
  if (g_recorder == nullptr) return;
  g_recorder->add(name, min, max);
}

}  // namespace ov_app::ui

#pragma once
// Long lists drawn row by row in a scrolling window, of which only the rows in view are drawn.
//
// A list whose rows' heights are known without drawing them (a fixed pitch, or heights worked
// out from their contents) gives the offset of each row's top from the list's top, and one
// more for the list's end:
//
//     std::vector<float> tops = {0.0f};
//     for (const Row& r : rows) tops.push_back(tops.back() + height_of(r));
//     ov_app::ui::draw_rows_in_view(tops, [&](size_t i) { draw_row(rows[i]); });
//
// Each row in view is drawn with the cursor at its own top; the cursor ends at the list's end,
// so the window's content keeps the height of every row and its scroll range stays true.
#include <cstddef>
#include <span>

#include <imgui.h>

namespace ov_app::ui {

// Rows [first, end) of a list.
struct RowRange {
  std::size_t first = 0;
  std::size_t end = 0;
  bool operator==(const RowRange&) const = default;
};

// The rows of a list whose row i covers [tops[i], tops[i + 1]) (`tops` ascending, one more
// entry than rows) that overlap [view_top, view_bottom).
RowRange rows_overlapping(std::span<const float> tops, float view_top, float view_bottom);

// Draws, in the current window from its cursor down, the rows of `tops` in the window's view,
// each by draw_row(i) with the cursor at the row's top, and leaves the cursor at the list's
// end. Returns the rows drawn.
template <class DrawRow>
RowRange draw_rows_in_view(std::span<const float> tops, DrawRow&& draw_row) {
  const float list_top = ImGui::GetCursorPosY();
  const float view_top = ImGui::GetScrollY() - list_top;
  const RowRange rows = rows_overlapping(tops, view_top, view_top + ImGui::GetWindowHeight());
  for (std::size_t i = rows.first; i < rows.end; ++i) {
    ImGui::SetCursorPosY(list_top + tops[i]);
    draw_row(i);
  }
  if (!tops.empty()) {
    ImGui::SetCursorPosY(list_top + tops.back());
    ImGui::Dummy(ImVec2(0.0f, 0.0f));
  }
  return rows;
}

}  // namespace ov_app::ui

/*
 * Turns an icon and a box into a few simple shapes, and paints them through an ImGui draw list.
 * Geometry and painting are kept apart: icon_shapes only computes, and paint_icon visits its
 * result with one draw call per shape. icon_button builds on both: it lets ImGui sense the click
 * first, then paints background and icon from the state that came back, and last the tooltip. The
 * ID pushes at its start are undone in reverse order at its end.
 */
#include "ov/ui/icons.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "ov/ui/item_rects.hpp"
#include "ov/ui/theme.hpp"
#include "widget_id.hpp"

namespace ov_app::icons {

namespace theme = ov_app::theme;

// Coordinates are absolute, with y growing downwards. Terms scaled by w or h follow the box, while
// plain offsets such as x0 + 2 are pixels and keep their size. icon_button passes a 14 by 14 box,
// so 0.22f * w is about 3.1 pixels there.
std::vector<Shape> icon_shapes(Icon icon, ImVec2 min, ImVec2 max) {
  const float x0 = min.x, y0 = min.y, x1 = max.x, y1 = max.y;
  const float w = x1 - x0, h = y1 - y0;
  const float cx = (x0 + x1) * 0.5f, cy = (y0 + y1) * 0.5f;
  using V = ImVec2;
  switch (icon) {
    case Icon::Select:
      return {PolygonOutline{{V(x0 + 0.22f * w, y0 + 0.14f * h), V(x0 + 0.22f * w, y1 - 0.16f * h),
                              V(x0 + 0.48f * w, y1 - 0.36f * h), V(x1 - 0.16f * w, y1 - 0.36f * h)}}};
    case Icon::DrawMask:
      return {Line{V(x1 - 2, y0 + 2), V(cx, cy)}, CircleOutline{V(x0 + 0.32f * w, y1 - 0.3f * h), 0.2f * w}};
    case Icon::Annotate:
      return {Line{V(x0 + 2, y1 - 2), V(x1 - 2, y0 + 2)}, Line{V(x0 + 2, y1 - 2), V(x0 + 6, y1 - 2)}};
    case Icon::Crop:
      return {Line{V(x0 + 3, y0), V(x0 + 3, y1 - 3)}, Line{V(x0 + 3, y1 - 3), V(x1, y1 - 3)},
              Line{V(x0, y0 + 3), V(x1 - 3, y0 + 3)}, Line{V(x1 - 3, y0 + 3), V(x1 - 3, y1)}};
    case Icon::ColorPicker:
      return {Line{V(x0 + 2, y1 - 2), V(x1 - 3, y0 + 3)}, CircleOutline{V(x1 - 3, y0 + 3), 2.5f}};
    case Icon::ExportStill: {
      const V a(x0 + 1, y0 + 3), b(x1 - 1, y1 - 1);
      return {RectOutline{a, b, 2.0f}, CircleOutline{V((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f), 0.2f * h}};
    }
    case Icon::Play:
      return {TriangleFilled{V(x0 + 0.25f * w, y0 + 0.14f * h), V(x1 - 0.14f * w, cy), V(x0 + 0.25f * w, y1 - 0.14f * h)}};
    case Icon::Pause: {
      // The bar keeps at least 2.5 pixels: at w = 14 it is 3.08 wide, at w = 10 the 2.2 is raised
      // to 2.5.
      const float b = std::max(0.22f * w, 2.5f);
      return {RectFilled{V(x0 + 0.2f * w, y0 + 0.16f * h), V(x0 + 0.2f * w + b, y1 - 0.16f * h), 1.0f},
              RectFilled{V(x1 - 0.2f * w - b, y0 + 0.16f * h), V(x1 - 0.2f * w, y1 - 0.16f * h), 1.0f}};
    }
    case Icon::JumpToStart:
      return {Line{V(x0 + 2, y0 + 2), V(x0 + 2, y1 - 2)}, TriangleFilled{V(x1 - 2, y0 + 2), V(x0 + 4, cy), V(x1 - 2, y1 - 2)}};
    case Icon::StepForward:
      return {Line{V(x1 - 2, y0 + 2), V(x1 - 2, y1 - 2)}, TriangleFilled{V(x0 + 2, y0 + 2), V(x1 - 4, cy), V(x0 + 2, y1 - 2)}};
    case Icon::FillPanel:
      return {Line{V(x1 - 6, y0 + 1.5f), V(x1 - 1.5f, y0 + 1.5f)}, Line{V(x1 - 1.5f, y0 + 1.5f), V(x1 - 1.5f, y0 + 6)},
              Line{V(cx + 1, cy - 1), V(x1 - 1.5f, y0 + 1.5f)},   Line{V(x0 + 1.5f, y1 - 6), V(x0 + 1.5f, y1 - 1.5f)},
              Line{V(x0 + 1.5f, y1 - 1.5f), V(x0 + 6, y1 - 1.5f)}, Line{V(cx - 1, cy + 1), V(x0 + 1.5f, y1 - 1.5f)}};
    case Icon::Eye:
      return {CircleOutline{V(cx, cy), 0.22f * h},         Line{V(x0 + 1, cy), V(cx, y0 + 2.5f)},
              Line{V(cx, y0 + 2.5f), V(x1 - 1, cy)},       Line{V(x0 + 1, cy), V(cx, y1 - 2.5f)},
              Line{V(cx, y1 - 2.5f), V(x1 - 1, cy)}};
    case Icon::Cube: {
      // Taken from the width for both directions, so the outline stays square in a box that isn't.
      const float m = 0.36f * w;
      return {RectOutline{V(cx - m, cy - m), V(cx + m, cy + m), 1.5f}, Line{V(cx - m, cy - m), V(cx, cy)},
              Line{V(cx + m, cy - m), V(cx, cy)}, Line{V(cx, cy), V(cx, cy + m)}};
    }
    case Icon::Speaker:
      return {RectFilled{V(x0 + 2, cy - 2.5f), V(x0 + 5.5f, cy + 2.5f), 0.0f}, Line{V(x0 + 5.5f, cy - 2.5f), V(x1 - 4, y0 + 2)},
              Line{V(x0 + 5.5f, cy + 2.5f), V(x1 - 4, y1 - 2)}, Line{V(x1 - 4, y0 + 2), V(x1 - 4, y1 - 2)}};
    case Icon::MusicNote:
      return {Line{V(cx, y1 - 3), V(cx, y0 + 2)}, Line{V(cx, y0 + 2), V(x1 - 2, y0 + 4)}, CircleFilled{V(cx - 2, y1 - 3), 2.3f}};
    case Icon::Back:
      return {Line{V(cx + 2.5f, y0 + 2.5f), V(cx - 2.5f, cy)}, Line{V(cx - 2.5f, cy), V(cx + 2.5f, y1 - 2.5f)}};
  }
  // Reached only by a value that has no case above; paint_icon then draws nothing.
  return {};
}

void paint_icon(ImDrawList* painter, ImVec2 min, ImVec2 max, Icon icon, ImU32 color) {
  // A fully transparent colour would leave no mark, so the shapes aren't even built.
  if (painter == nullptr || (color & IM_COL32_A_MASK) == 0) return;
  // std::visit needs an overload for each alternative of Shape, so a new kind of shape must get
  // one here before this compiles.
  struct Painter {
    ImDrawList* dl;
    ImU32 col;
    void operator()(const Line& s) const { dl->AddLine(s.a, s.b, col, kStrokeWidth); }
    // 0 segments lets ImGui choose the count from the radius.
    void operator()(const CircleOutline& s) const { dl->AddCircle(s.center, s.radius, col, 0, kStrokeWidth); }
    void operator()(const CircleFilled& s) const { dl->AddCircleFilled(s.center, s.radius, col); }
    void operator()(const RectOutline& s) const { dl->AddRect(s.min, s.max, col, s.rounding, 0, kStrokeWidth); }
    void operator()(const RectFilled& s) const { dl->AddRectFilled(s.min, s.max, col, s.rounding); }
    void operator()(const PolygonOutline& s) const {
      dl->AddPolyline(s.points.data(), static_cast<int>(s.points.size()), col, ImDrawFlags_Closed, kStrokeWidth);
    }
    void operator()(const TriangleFilled& s) const { dl->AddTriangleFilled(s.a, s.b, s.c, col); }
  };
  for (const Shape& s : icon_shapes(icon, min, max)) std::visit(Painter{painter, color}, s);
}

ImU32 icon_button_color(bool active, bool hovered) {
  // Active wins over hovered, so pointing at an active button doesn't change its icon colour.
  return active ? theme::COLOR_ACCENT : hovered ? theme::COLOR_TEXT : theme::COLOR_TEXT_DIM;
}

Response icon_button(Icon icon, bool active, std::string_view hover_text) {
  ov_app::ui::detail::push_shared_widget_id(hover_text);
  // The label "##icon" is the same for every button, so the pushed IDs are what tells them apart.
  ImGui::PushID(static_cast<int>(icon));
  Response r;
  r.clicked = ImGui::InvisibleButton("##icon", ImVec2(24.0f, 24.0f));
  r.hovered = ImGui::IsItemHovered();
  r.held = ImGui::IsItemActive();
  r.min = ImGui::GetItemRectMin();
  r.max = ImGui::GetItemRectMax();
  // Reads the rectangle of ImGui's last item, so it must come before another item is submitted.
  ov_app::ui::record_item(hover_text);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (active || r.hovered) dl->AddRectFilled(r.min, r.max, theme::COLOR_BG_HOVER, 4.0f);
  // 5 pixels off each side leave 14 of the 24 for the icon.
  paint_icon(dl, ImVec2(r.min.x + 5.0f, r.min.y + 5.0f), ImVec2(r.max.x - 5.0f, r.max.y - 5.0f), icon,
             icon_button_color(active, r.hovered));
  if (r.hovered && !hover_text.empty()) {
    ImGui::BeginTooltip();
    // The end is passed because a string_view need not be null-terminated.
    ImGui::TextUnformatted(hover_text.data(), hover_text.data() + hover_text.size());
    ImGui::EndTooltip();
  }
  ImGui::PopID();
  ov_app::ui::detail::pop_shared_widget_id();
  return r;
}

}  // namespace ov_app::icons

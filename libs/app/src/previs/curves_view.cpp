// The Curves tab's view: grid, curve, playhead and draggable key diamonds.
#include "ov/app/previs/curves_view.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "ov/ui/item_rects.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app::curves_view {

namespace theme = ov_app::theme;
using ov_3d::scene::CameraKey;
using ov_3d::scene::Scene3D;

namespace {

constexpr ImU32 kCurveColor = theme::rgba(0x4c7eb8ff);
constexpr ImU32 kPlayheadColor = theme::rgba(0xf87171ff);
constexpr ImU32 kGridColor = IM_COL32(255, 255, 255, 10);
// The square that takes the press around a key, wider than the diamond drawn in it: 16 points a
// side against 11 from tip to tip (twice kDiamond).
constexpr float kKeyArea = 16.0f;
constexpr float kDiamond = 5.5f;
constexpr float kGridLabelSize = 9.0f;

// Written as two comparisons so the bounds never need lo <= hi to hold.
float clamp_to(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// One font, two style variables and five colours are pushed here, and the pops at the end must
// match those counts, or the style leaks into whatever is drawn next.
bool channel_button(const char* label, bool active) {
  ImGui::PushFont(theme::font(theme::FontRole::Button));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, active ? 1.0f : 0.0f);
  const ImVec4 fill = active ? theme::to_vec4(theme::COLOR_BG_HOVER) : ImVec4(0, 0, 0, 0);
  ImGui::PushStyleColor(ImGuiCol_Button, fill);
  // An active button keeps its fill under the pointer, so the hover colour shows on the inactive
  // one.
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, active ? fill : theme::to_vec4(theme::COLOR_BG_WINDOW));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, theme::to_vec4(theme::COLOR_ACCENT_BG));
  ImGui::PushStyleColor(ImGuiCol_Border, theme::to_vec4(theme::COLOR_LINE));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::to_vec4(active ? theme::COLOR_TEXT : theme::COLOR_TEXT_DIM));
  const bool clicked = ImGui::Button(label);
  ov_app::ui::record_item(label);
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar(2);
  ImGui::PopFont();
  return clicked;
}

// Applies the pointer's movement since the press to the dragged key. Each axis changes only
// when the pointer moved along it, so a key stored beyond the plotted range stays put until
// the user drags it that way.
bool apply_drag(KeyDrag& drag, std::vector<CameraKey>& keys, const PlotGeometry& g, const ChannelInfo& info) {
  // The key list may have shrunk since the press, and ImGui reports a far-off position when there
  // is no mouse, which would throw the key to an edge.
  if (drag.key >= keys.size() || !ImGui::IsMousePosValid()) return false;
  const ImVec2 pointer = ImGui::GetIO().MousePos;
  CameraKey& key = keys[drag.key];
  const CameraKey before = key;
  if (pointer.x != drag.pointer_start.x) {
    // Measured from the press rather than from the last frame, so clamping and rounding don't add
    // up over a drag. The floor of 1 keeps a plot with no width from dividing by zero.
    const float dt = (pointer.x - drag.pointer_start.x) / std::max(g.width(), 1.0f) * kPlotSeconds;
    key.time_secs = clamp_to(drag.time_start + dt, 0.0f, kPlotSeconds);
  }
  if (pointer.y != drag.pointer_start.y) {
    // Screen y grows downwards, so the subtraction is turned round: moving up raises the value.
    // With a plot 200 high and the focal span of 117, 100 points up adds 58.5 mm, then the result
    // is held within 18 to 135.
    const float dv = (drag.pointer_start.y - pointer.y) / std::max(g.height(), 1.0f) * info.span;
    set_key_value(key, drag.channel, clamp_to(drag.value_start + dv, info.low, info.low + info.span));
  }
  // Movement that the clamps swallow leaves the key as it was and isn't reported as a change.
  if (key == before) return false;
  // A key dragged past a neighbour changes its index, so the drag takes the new one and goes on
  // moving the same key.
  drag.key = settle_key(keys, drag.key);
  return true;
}

}  // namespace

// Unit, lowest value and span, not highest value: focal length runs from 18 to 135 mm, and any
// other channel is treated as height, from 0.3 to 4.5 m.
ChannelInfo channel_info(uint8_t channel) {
  if (channel == kChannelFocal) return {"mm", 18.0f, 117.0f};
  return {"m", 0.3f, 4.2f};
}

float key_value(const CameraKey& key, uint8_t channel) {
  return channel == kChannelFocal ? key.focal_length_mm : key.position.y;
}

// Must pick the same field as key_value for a channel, since a drag reads its start value there
// and writes the result here.
void set_key_value(CameraKey& key, uint8_t channel, float value) {
  if (channel == kChannelFocal)
    key.focal_length_mm = value;
  else
    key.position.y = value;
}

// The margins leave room for the value labels at the left. A 400 by 200 rectangle at the origin
// gives x from 28 to 384 and y from 14 to 182, where y0 is the bottom edge.
PlotGeometry PlotGeometry::of(ImVec2 min, ImVec2 max) {
  return PlotGeometry{min.x + 28.0f, max.x - 16.0f, min.y + 14.0f, max.y - 18.0f};
}

// A time outside the plotted range is drawn at the nearer edge; the key itself isn't changed.
float PlotGeometry::x_of(float time_secs) const { return x0 + width() * clamp_to(time_secs / kPlotSeconds, 0.0f, 1.0f); }

// The lowest value sits on y0 and higher ones go up from it: 76.5 mm is (76.5 - 18) / 117 = 0.5,
// halfway up.
float PlotGeometry::y_of(float value, const ChannelInfo& channel) const {
  return y0 - height() * clamp_to((value - channel.low) / channel.span, 0.0f, 1.0f);
}

// Moves one key to its place by time and returns its new index. The other keys must already be in
// order. Times 0, 2, 4 with the first changed to 3 become 2, 3, 4, and the result is 1. Equal
// times don't swap.
size_t settle_key(std::vector<CameraKey>& keys, size_t index) {
  while (index > 0 && keys[index].time_secs < keys[index - 1].time_secs) {
    std::swap(keys[index], keys[index - 1]);
    --index;
  }
  while (index + 1 < keys.size() && keys[index].time_secs > keys[index + 1].time_secs) {
    std::swap(keys[index], keys[index + 1]);
    ++index;
  }
  return index;
}

// Runs once per frame and edits the scene's keys in place; the result tells the caller whether a
// drag started, moved a key or finished.
CurvesResult draw_curves_view(ImVec2 region, uint8_t& channel, Scene3D& scene, double playhead_secs,
                              CurvesState& state) {
  CurvesResult result;
  ImGui::PushID("curves_view");
  const ImVec2 origin = ImGui::GetCursorScreenPos();

  // The channel row, with the hint at its right end.
  if (channel_button("Camera Height (m)", channel == kChannelHeight)) channel = kChannelHeight;
  ImGui::SameLine();
  if (channel_button("Focal Length (mm)", channel == kChannelFocal)) channel = kChannelFocal;
  {
    constexpr std::string_view hint = "Drag diamond keys to sculpt 3D camera curve live";
    const float w = ImGui::CalcTextSize(hint.data(), hint.data() + hint.size()).x;
    ImGui::SameLine();
    const float right = origin.x + region.x;
    // Right-aligned, but pushed no further left than the end of the buttons when the region is
    // narrow.
    const float x = std::max(ImGui::GetCursorScreenPos().x, right - w);
    ImGui::SetCursorScreenPos(ImVec2(x, ImGui::GetCursorScreenPos().y));
    ImGui::AlignTextToFramePadding();
    theme::label(hint, theme::COLOR_TEXT_FAINT);
  }
  ImGui::Dummy(ImVec2(0.0f, 6.0f));

  const ImVec2 plot_min = ImGui::GetCursorScreenPos();
  const ImVec2 plot_max(origin.x + region.x, std::max(origin.y + region.y, plot_min.y + 1.0f));
  const PlotGeometry g = PlotGeometry::of(plot_min, plot_max);
  // Read after the buttons, so a click on a channel shows its scale in the same frame.
  const ChannelInfo info = channel_info(channel);
  auto& keys = scene.camera.agent_keys;

  // The drag in progress follows the pointer before anything is drawn, so the curve and the
  // diamonds show where the key is now.
  if (state.drag) {
    // apply_drag takes its range from the shown channel but writes to the drag's own, so a drag
    // carried across a switch would clamp a focal length to 0.3 to 4.5.
    if (state.drag->channel != channel || state.drag->key >= keys.size()) {
      state.drag.reset();
      state.drag_moved = false;
    } else if (ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
      if (apply_drag(*state.drag, keys, g, info)) {
        result.moved = true;
        state.drag_moved = true;
      }
    } else {
      // A press and release that never changed the key reports a start but no finish.
      result.drag_finished = state.drag_moved;
      state.drag.reset();
      state.drag_moved = false;
    }
  }

  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(plot_min, plot_max, theme::COLOR_BG_DEEP, 4.0f);
  dl->AddRect(plot_min, plot_max, theme::COLOR_LINE, 4.0f, 0, 1.0f);
  ov_app::ui::record_rect("curves_plot", plot_min, plot_max);

  ImFont* mono = theme::font(theme::FontRole::Mono);
  for (float f : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}) {
    const float value = info.low + info.span * f;
    const float y = g.y_of(value, info);
    dl->AddLine(ImVec2(g.x0, y), ImVec2(g.x1, y), kGridColor, 1.0f);
    const std::string text = fmt::format("{:.1f}{}", value, info.unit);
    dl->AddText(mono, kGridLabelSize, ImVec2(plot_min.x + 4.0f, y - kGridLabelSize * 0.5f), theme::COLOR_TEXT_FAINT,
                text.data(), text.data() + text.size());
  }

  // Adding 1 to i, rather than taking 1 from the size, keeps an empty list from wrapping round.
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    const ImVec2 a(g.x_of(keys[i].time_secs), g.y_of(key_value(keys[i], channel), info));
    const ImVec2 b(g.x_of(keys[i + 1].time_secs), g.y_of(key_value(keys[i + 1], channel), info));
    // Both control points share the middle x and keep their own key's height, so the curve leaves
    // and meets keys level and doesn't overshoot between them.
    const float mid = (a.x + b.x) * 0.5f;
    dl->AddBezierCubic(a, ImVec2(mid, a.y), ImVec2(mid, b.y), b, kCurveColor, 2.0f);
  }

  const float playhead_x = g.x_of(static_cast<float>(playhead_secs));
  dl->AddLine(ImVec2(playhead_x, g.y_top), ImVec2(playhead_x, g.y0), kPlayheadColor, 1.2f);

  for (size_t n = 0; n < keys.size(); ++n) {
    const ImVec2 at(g.x_of(keys[n].time_secs), g.y_of(key_value(keys[n], channel), info));
    // The id follows the index, not the key, so after a swap it names another key. That is why a
    // drag lives in the state and follows the mouse button, not the active item.
    const std::string id = fmt::format("curve_key_{}", n);
    ImGui::SetCursorScreenPos(ImVec2(at.x - kKeyArea * 0.5f, at.y - kKeyArea * 0.5f));
    ImGui::InvisibleButton(id.c_str(), ImVec2(kKeyArea, kKeyArea));
    ov_app::ui::record_item(id);
    if (ImGui::IsItemActivated() && !state.drag) {
      // Starts from the position of the press and the stored time and value, which may lie outside
      // the range where the diamond is drawn.
      state.drag = KeyDrag{n, channel, ImGui::GetIO().MouseClickedPos[ImGuiMouseButton_Left], keys[n].time_secs,
                           key_value(keys[n], channel)};
      state.drag_moved = false;
      result.drag_started = true;
    }
    // The dragged key stays lit even when the pointer has left its square.
    const bool hot = ImGui::IsItemHovered() || (state.drag && state.drag->key == n);
    if (hot) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const ImVec2 up(at.x, at.y - kDiamond), right(at.x + kDiamond, at.y), down(at.x, at.y + kDiamond),
        left(at.x - kDiamond, at.y);
    dl->AddQuadFilled(up, right, down, left, theme::COLOR_BG_DEEP);
    dl->AddQuad(up, right, down, left, hot ? theme::COLOR_TEXT : theme::COLOR_ACCENT, 1.0f);
  }

  // The plot takes the rest of the region.
  ImGui::SetCursorScreenPos(plot_min);
  // Placing the keys moved the layout cursor about, so it goes back to the plot's corner and one
  // item claims the whole area.
  ImGui::Dummy(ImVec2(std::max(plot_max.x - plot_min.x, 1.0f), std::max(plot_max.y - plot_min.y, 1.0f)));
  ImGui::PopID();
  return result;
}

}  // namespace ov_app::curves_view

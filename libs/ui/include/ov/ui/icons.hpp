#pragma once
// The sixteen vector icons, painted with ImGui's draw list so they scale and take any colour,
// and the square icon button of tool rows, transports, panel headers and the top bar.
//
//     auto r = ov_app::icons::icon_button(Icon::Play, playing, "Play");
//     if (r.clicked) ...
//     ov_app::icons::paint_icon(ImGui::GetWindowDrawList(), rmin, rmax, Icon::Eye, colour);
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include <imgui.h>

namespace ov_app::icons {

enum class Icon : uint8_t {
  Select = 0,
  DrawMask = 1,
  Annotate = 2,
  Crop = 3,
  ColorPicker = 4,
  ExportStill = 5,
  Play = 6,
  Pause = 7,
  JumpToStart = 8,
  StepForward = 9,
  FillPanel = 10,
  Eye = 11,
  Cube = 12,
  Speaker = 13,
  MusicNote = 14,
  Back = 15,
};
inline constexpr int kIconCount = 16;

// Stroke width of lines and outlines, in points.
inline constexpr float kStrokeWidth = 1.35f;

// The primitives of one icon, in painting order.
struct Line {
  ImVec2 a, b;
};
struct CircleOutline {
  ImVec2 center;
  float radius;
};
struct CircleFilled {
  ImVec2 center;
  float radius;
};
struct RectOutline {
  ImVec2 min, max;
  float rounding;
};
struct RectFilled {
  ImVec2 min, max;
  float rounding;
};
struct PolygonOutline {  // closed
  std::vector<ImVec2> points;
};
struct TriangleFilled {
  ImVec2 a, b, c;
};
using Shape = std::variant<Line, CircleOutline, CircleFilled, RectOutline, RectFilled, PolygonOutline, TriangleFilled>;

// The shapes of `icon` in the rectangle min..max (y grows downwards).
std::vector<Shape> icon_shapes(Icon icon, ImVec2 min, ImVec2 max);

// Paints `icon` into min..max in `color` (a fully transparent colour paints nothing).
void paint_icon(ImDrawList* painter, ImVec2 min, ImVec2 max, Icon icon, ImU32 color);

// What a button did this frame.
struct Response {
  bool clicked = false;
  bool hovered = false;
  bool held = false;
  ImVec2 min, max;
};

// A 24 x 24 button: a COLOR_BG_HOVER backdrop (radius 4) when active or hovered, the icon in the
// area shrunk by 5 on each side, in COLOR_ACCENT when active, COLOR_TEXT when hovered, else
// COLOR_TEXT_DIM; the hover text as a tooltip. Recorded for tests under its hover text.
Response icon_button(Icon icon, bool active, std::string_view hover_text);

// The icon colour icon_button uses for a state.
ImU32 icon_button_color(bool active, bool hovered);

}  // namespace ov_app::icons

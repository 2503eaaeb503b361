// The live 3D view: its render step, orbit gestures and buttons.
#include "ov/app/viewer/live3d.hpp"

#include <array>
#include <cfloat>
#include <cmath>
#include <string_view>

#include <fmt/format.h>
#include <imgui.h>

#include "ov/ui/item_rects.hpp"
#include "ov/ui/keys.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app::viewer {

namespace theme = ov_app::theme;
using ov_3d::scene::RenderPassMode;

namespace {
// The viewer's tools whose drags draw on the picture (Draw Mask, the region tool) instead of
// turning the orbit.
constexpr uint8_t kDrawMaskTool = 1;
constexpr uint8_t kRegionTool = 2;
}  // namespace

const std::string_view kLive3DTitle =
    "3D Space — Real-Time PBR + Cinema Camera (WebGPU render passes, read back each change)";

// Uses the mode as an index into kRenderPassModes. A value past the end of that table gives
// PbrBeauty, so the lookup stays within bounds.
RenderPassMode render_pass_of(uint8_t mode) {
  return mode < ov_3d::scene::kRenderPassModes.size() ? ov_3d::scene::kRenderPassModes[mode]
                                                      : RenderPassMode::PbrBeauty;
}

// Renders only when the key made from the scene, time, pass and orbit differs from the one stored
// with the last picture. Each early return leaves state untouched, so the old picture stays up
// and, after a failed render, the next call tries again. With no texture store the frame and its
// key are still recorded.
bool update_live_picture(ViewerState& state, ov_app::ui::TextureStore* textures, const Live3D& live,
                         float time_secs) {
  if (live.scene == nullptr) return false;
  std::string key = view3d::live_view_key(*live.scene, time_secs, live.pass, live.orbit_view, live.orbit);
  if (key == state.texture_key || !live.render) return false;
  std::optional<ov_3d::renderer::CameraOverride> eye;
  if (live.orbit_view) eye = view3d::orbit_camera(live.orbit);
  auto pixels = live.render(*live.scene, live.pass, eye, time_secs);
  // Four bytes per pixel are expected; the braces make the product a size_t, so it is not worked
  // out in a narrower type.
  if (!pixels || pixels->size() != std::size_t{k3dWidth} * k3dHeight * 4) return false;
  if (textures != nullptr) {
    // The viewer's one texture: the second monitor shows whatever the viewer shows.
    if (auto uploaded = textures->upload(kViewerTexture, k3dWidth, k3dHeight, *pixels)) state.texture = *uploaded;
  }
  state.frame_width = k3dWidth;
  state.frame_height = k3dHeight;
  state.source_width = k3dWidth;
  state.source_height = k3dHeight;
  // The pixels are moved away here, so the upload above has to read them first.
  state.last_frame = LastFrame{k3dWidth, k3dHeight, std::move(*pixels), "3d_view"};
  state.texture_key = std::move(key);
  return true;
}

// Asks about the item submitted last, so it must be called straight after the picture's own item.
// Clearing texture_key is what makes update_live_picture render again.
void live_gestures(Live3D& live, ViewerState& state) {
  const ImGuiIO& io = ImGui::GetIO();
  const bool drawing = live.tool == kDrawMaskTool || live.tool == kRegionTool;
  if (!drawing && ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left) &&
      (io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f)) {
    live.orbit_view = true;
    view3d::orbit_drag(live.orbit, io.MouseDelta.x, io.MouseDelta.y);
    state.texture_key.clear();
  }
  // The flag keeps the wheel working while another item is held down. Unlike the drag, the wheel
  // is not held back by the drawing tools, and it switches to the orbit only if orbit_scroll
  // returns true.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
      view3d::orbit_scroll(live.orbit, io.MouseWheel * ov_app::ui::kWheelPointsPerNotch)) {
    live.orbit_view = true;
    state.texture_key.clear();
  }
}

namespace {

// A vertical hair line with 6 points on either side, as tall as a button.
void row_separator() {
  ImGui::SameLine(0.0f, 6.0f);
  const float h = theme::font_size(theme::FontRole::Button) + 8.0f;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(1.0f, h));
  ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x + 0.5f, p.y + 3.0f), ImVec2(p.x + 0.5f, p.y + h - 3.0f),
                                      theme::COLOR_LINE_STRONG, 1.0f);
  ImGui::SameLine(0.0f, 6.0f);
}

// Measures a button before it is drawn, since draw_live3d_transport must know the row's full width
// to align it right. The end pointer is passed because a string_view need not end in a zero byte.
float button_width(std::string_view text) {
  return theme::font(theme::FontRole::Button)
             ->CalcTextSizeA(theme::font_size(theme::FontRole::Button), FLT_MAX, 0.0f, text.data(),
                             text.data() + text.size())
             .x +
         16.0f;
}

constexpr float kButtonGap = 2.0f;

struct Choice {
  std::string text;
  float value = 0.0f;
};

}  // namespace

// Tells of a click even on the button that is already lit. The position in kModes is the value
// stored in render_mode, the same number render_pass_of takes as an index, so the two orders
// belong together.
bool draw_live3d_toolbar(uint8_t& render_mode, bool& orbit_view) {
  static constexpr std::array<std::string_view, 5> kModes{"PBR", "Clay", "Depth", "Matte", "Blueprint"};
  bool clicked = false;
  for (uint8_t m = 0; m < kModes.size(); ++m) {
    if (m > 0) ImGui::SameLine(0.0f, kButtonGap);
    if (theme::header_tab(kModes[m], render_mode == m)) {
      render_mode = m;
      clicked = true;
    }
  }
  row_separator();
  if (theme::header_tab("Shot Cam", !orbit_view)) {
    orbit_view = false;
    clicked = true;
  }
  ImGui::SameLine(0.0f, kButtonGap);
  if (theme::header_tab("Free Orbit", orbit_view)) {
    orbit_view = true;
    clicked = true;
  }
  return clicked;
}

void draw_live3d_transport(Live3D& live, float focal_mm) {
  if (live.scene == nullptr) return;
  auto& camera = live.scene->camera;
  // Left to right: the focal lengths (18 mm leftmost), the T-stops, the gate aspects ("16:9" at
  // the right edge).
  std::vector<Choice> focal, stops;
  for (float mm : {18.0f, 24.0f, 35.0f, 50.0f, 85.0f, 135.0f}) focal.push_back({fmt::format("{:.0f}mm", mm), mm});
  for (float t : {1.4f, 2.0f, 2.8f, 4.0f, 5.6f, 8.0f}) stops.push_back({fmt::format("T{:.1f}", t), t});
  const std::array<Choice, 3> aspects{Choice{"2.39", 2.39f}, Choice{"1.85", 1.85f}, Choice{"16:9", 1.78f}};

  // Two separators of 6 + 1 + 6 points make 26. The 6 + 6 + 3 buttons stand in three groups, which
  // leaves 15 - 3 = 12 inner gaps of 2 points, 24 more. A change to row_separator has to be
  // repeated here.
  float width = 2.0f * (6.0f + 1.0f + 6.0f);
  size_t buttons = 0;
  for (const auto* group : {&focal, &stops})
    for (const Choice& c : *group) width += button_width(c.text), ++buttons;
  for (const Choice& c : aspects) width += button_width(c.text), ++buttons;
  width += kButtonGap * static_cast<float>(buttons - 3);
  theme::align_right(width);

  bool first = true;
  // row_separator already ends on the same line, so the first button of a group adds no gap; first
  // is set again before each group.
  auto gap = [&first] {
    if (!first) ImGui::SameLine(0.0f, kButtonGap);
    first = false;
  };
  for (const Choice& c : focal) {
    gap();
    // The lit button follows focal_mm from the caller, while a click writes the camera's override.
    // A lens of 35.6 mm still lights 35mm; 30 mm lights none.
    if (theme::header_tab(c.text, std::fabs(focal_mm - c.value) < 1.0f)) {
      camera.director_focal_override_mm = c.value;
      live.scene_edited = true;
    }
  }
  row_separator();
  first = true;
  for (const Choice& c : stops) {
    gap();
    if (theme::header_tab(c.text, std::fabs(camera.f_stop - c.value) < 0.05f)) {
      camera.f_stop = c.value;
      live.scene_edited = true;
    }
  }
  row_separator();
  first = true;
  for (const Choice& c : aspects) {
    // 16:9 is held as 1.78, so an exact 1.7778 is about 0.002 off and still lights the button.
    gap();
    // The gate is an overlay: the picture itself need not be rendered again.
    if (theme::header_tab(c.text, std::fabs(live.guide_aspect - c.value) < 0.02f)) live.guide_aspect = c.value;
  }
}

}  // namespace ov_app::viewer

/*
 * Shows the viewer's picture alone in a second window. SecondMonitor::frame is the entry point,
 * called once per UI frame: it opens the window when it is wanted and absent, draws through it,
 * and reports a closed window by clearing the caller's flag. The contents reuse the texture and
 * frame size held in the viewer's state, so the picture is only placed here. Without a texture a
 * centred text takes its place.
 */
#include "ov/app/viewer/second_monitor.hpp"

#include <algorithm>
#include <cfloat>

#include "ov/ui/item_rects.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app::viewer {

namespace theme = ov_app::theme;

// Largest size of the picture's shape that fits in avail. 1920×1080 in 1000×1000 is wider than the
// room (1.778 against 1), so the width limits it: 1000×562.5. Raising all inputs to at least 1
// keeps the divisions away from zero.
ImVec2 letterbox_size(uint32_t width, uint32_t height, ImVec2 avail) {
  const ImVec2 s(std::max(avail.x, 1.0f), std::max(avail.y, 1.0f));
  const float a = static_cast<float>(std::max<uint32_t>(width, 1)) / static_cast<float>(std::max<uint32_t>(height, 1));
  if (a > s.x / s.y) return ImVec2(s.x, s.x / a);
  return ImVec2(s.y * a, s.y);
}

void draw_second_monitor_contents(const std::optional<ov_app::ui::TextureInfo>& texture, uint32_t width,
                                  uint32_t height, std::string_view gpu_name) {
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("##second_monitor", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  const ImVec2 w0 = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  if (!texture) {
    const std::string text = "Second Monitor — Clean Fullscreen Output (" + std::string(gpu_name) + ")";
    const ImVec2 ts = ImGui::CalcTextSize(text.c_str());
    ImGui::SetCursorScreenPos(ImVec2(w0.x + (avail.x - ts.x) * 0.5f, w0.y + (avail.y - ts.y) * 0.5f));
    theme::label(text);
    ov_app::ui::record_item("second_monitor_placeholder");
  } else {
    const ImVec2 r0(w0.x + 8.0f, w0.y + 8.0f);
    const ImVec2 rs(std::max(avail.x - 16.0f, 1.0f), std::max(avail.y - 16.0f, 1.0f));
    const ImVec2 size = letterbox_size(width, height, rs);
    const ImVec2 p0(r0.x + (rs.x - size.x) * 0.5f, r0.y + (rs.y - size.y) * 0.5f);
    const ImVec2 p1(p0.x + size.x, p0.y + size.y);
    ImGui::GetWindowDrawList()->AddImage(texture->id, p0, p1, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE);
    ov_app::ui::record_rect("second_monitor_image", p0, p1);
  }
  ImGui::End();
}

SecondMonitor::~SecondMonitor() = default;

void SecondMonitor::frame(bool& show, const ViewerState& viewer, std::string_view gpu_name) {
  if (!show) {
    window_.reset();
    return;
  }
  if (!window_) {
    auto made = ov_app::ui::SecondWindow::create(std::string(kSecondMonitorTitle), kSecondMonitorWidth,
                                                 kSecondMonitorHeight);
    if (!made) {
      // Clearing show stops a failed creation from being tried again on each frame; error_ keeps
      // the message until a later creation succeeds.
      error_ = made.error();
      show = false;
      return;
    }
    error_.reset();
    window_ = std::move(*made);
  }
  window_->draw([&] { draw_second_monitor_contents(viewer.texture, viewer.frame_width, viewer.frame_height, gpu_name); },
                theme::COLOR_BG_PANEL);
  // The window itself goes at the next call, through the !show branch.
  if (window_->close_requested()) show = false;
}

}  // namespace ov_app::viewer

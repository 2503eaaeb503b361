#pragma once
// The second monitor: the viewer's current picture alone, letterboxed, in a native window of
// its own (for a second screen), drawn in the same frame as the main window.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "ov/app/viewer/picture.hpp"
#include "ov/ui/texture_store.hpp"
#include "ov/ui/window.hpp"

namespace ov_app::viewer {

inline constexpr std::string_view kSecondMonitorTitle = "Orvane — Second Monitor";
inline constexpr int kSecondMonitorWidth = 960;
inline constexpr int kSecondMonitorHeight = 540;

// The largest size of a width x height picture (a zero side counts as 1) that fits `avail`
// (each side at least 1) keeping its shape.
ImVec2 letterbox_size(uint32_t width, uint32_t height, ImVec2 avail);

// The window's contents in the current ImGui context: the texture letterboxed into the
// display less 8 points on every side, or, without a picture, the centred line "Second
// Monitor — Clean Fullscreen Output (<gpu_name>)".
void draw_second_monitor_contents(const std::optional<ov_app::ui::TextureInfo>& texture, uint32_t width,
                                  uint32_t height, std::string_view gpu_name);

// Owns the window while it is shown.
class SecondMonitor {
 public:
  SecondMonitor() = default;
  ~SecondMonitor();
  SecondMonitor(const SecondMonitor&) = delete;
  SecondMonitor& operator=(const SecondMonitor&) = delete;

  // Once a frame, inside the main window's frame. While `show` is set the window exists and is
  // drawn; its close button clears `show` (the window goes in the next frame). A window that
  // can't be opened (no display) clears `show` too and says why in `error()`.
  void frame(bool& show, const ViewerState& viewer, std::string_view gpu_name);
  bool open() const { return window_ != nullptr; }
  // Closes the window now, whatever `show` says (the next frame with `show` set opens it again).
  void close() { window_.reset(); }
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::unique_ptr<ov_app::ui::SecondWindow> window_;
  std::optional<std::string> error_;
};

}  // namespace ov_app::viewer

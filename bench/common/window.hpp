#pragma once
// The window a benchmark draws in as the desktop does: the program's window and look. Start a
// private X server first when no display is set (xvfb.hpp).
#include <cstdio>
#include <memory>
#include <string>

#include "ov/ui/theme.hpp"
#include "ov/ui/window.hpp"

namespace ov_bench {

// None, with the reason on stderr, when the window can't be opened.
inline std::unique_ptr<ov_app::ui::Window> open_window(const std::string& title) {
  ov_app::ui::WindowOptions wo;
  wo.title = title;
  auto win = ov_app::ui::Window::create(wo);
  if (!win) {
    std::fprintf(stderr, "%s\n", win.error().c_str());
    return nullptr;
  }
  ov_app::theme::apply_modern_cinema_theme();
  return std::move(*win);
}

}  // namespace ov_bench

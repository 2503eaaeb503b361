// The second monitor (frame step 17): a separate native window showing the viewer's picture
// alone, letterboxed, for a second screen. It shares the main window's textures.
#include "ov/app/app.hpp"
#include "ov/app/screens.hpp"

namespace ov_app {

namespace {

// The GPU interface the picture is rendered through, for the window's placeholder.
std::string gpu_name(const OrvaneApp& app) {
  if (!app.picture_engine) return "no GPU";
  return "WebGPU on " + app.picture_engine->device().info().backend;
}

}  // namespace

void draw_second_monitor(OrvaneApp& app) {
  const bool was_shown = app.show_second_monitor;
  app.second_monitor.frame(app.show_second_monitor, app.viewer, was_shown ? gpu_name(app) : std::string());
  // A window that can't be made (no display for it) unticks the menu entry and says why.
  if (was_shown && !app.show_second_monitor && app.second_monitor.error())
    app.status = "Second monitor unavailable: " + *app.second_monitor.error();
}

}  // namespace ov_app

// ov_live3d_screen: the program's own workspace in a real window, its viewer panel filling the
// work area (as Space leaves it) on the live 3D view of a new project's scene (the demo scene)
// through the shot camera, rendered by the app's 3D renderer into a GL texture, with the panel's
// own header (Picture / 3D, the 3D pass and orbit buttons), the camera gate, lens pill and 3D
// buttons, for the screenshot test (live3d_screen.sh). What a person would have chosen by hand
// (3D, the pass) is set directly. It draws until it is killed.
//
//   ov_live3d_screen WORK_DIR PASS        PASS: pbr or clay
//
// The settings file under $HOME must hold a signed-in session (xvfb_lib.sh writes one). The
// playhead rests at 2.0 s; the gate is 2.39.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "ov/app/app.hpp"
#include "ov/app/viewer/live3d.hpp"
#include "ov/core/sys/process.hpp"
#include "program_workspace.hpp"

namespace viewer = ov_app::viewer;

int main(int argc, char** argv) {
  const std::string_view pass_name = argc == 3 ? argv[2] : "";
  if (pass_name != "pbr" && pass_name != "clay") {
    std::fprintf(stderr, "usage: ov_live3d_screen WORK_DIR pbr|clay\n");
    return 2;
  }
  ov_core::sys::ignore_sigpipe();
  auto opened = ov_app::screen_test::open_program_workspace(std::filesystem::path(argv[1]) / "Night_Drive");
  if (!opened) {
    std::fprintf(stderr, "ov_live3d_screen: %s\n", opened.error().c_str());
    return 2;
  }
  ov_app::OrvaneApp* app = (*opened)->app.get();
  if (!app->renderer_3d) {
    std::fprintf(stderr, "no 3D renderer: %s\n", app->gpu_unavailable.value_or("").c_str());
    return 2;
  }
  app->viewer_show_3d = true;
  app->render_mode_3d = pass_name == "pbr" ? 0 : 1;
  app->timeline_ui.playhead_secs = 2.0;
  app->filled_panel = ov_app::kPanelViewer;
  // The first render (shaders built on the software rasteriser) happens before the window shows
  // anything: a busy machine's screen then never settles on the placeholder.
  if (!app->renderer_3d->render_scene_rgba8(app->scene, viewer::k3dWidth, viewer::k3dHeight,
                                            viewer::render_pass_of(app->render_mode_3d), std::nullopt, 2.0f)) {
    std::fprintf(stderr, "the 3D render failed\n");
    return 2;
  }
  auto error = ov_app::screen_test::run_frames(**opened, [] { return std::optional<std::string>(); });
  if (error) std::fprintf(stderr, "ov_live3d_screen: %s\n", error->c_str());
  return error ? 2 : 0;
}

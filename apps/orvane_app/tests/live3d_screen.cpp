// ov_live3d_screen: the viewer panel in a real window showing the live 3D view of the demo scene
// through the shot camera, rendered by the real 3D renderer into a GL texture, with its camera
// gate, lens pill and 3D buttons, for the screenshot test (live3d_screen.sh). It draws until it
// is killed.
//
//   ov_live3d_screen PASS        PASS: pbr or clay
//
// The playhead rests at 2.0 s; the gate is 2.39.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "ov/app/viewer/live3d.hpp"
#include "ov/app/viewer/viewer.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/scene3d/renderer.hpp"
#include "ov/ui/texture_store.hpp"
#include "ov/ui/theme.hpp"
#include "ov/ui/window.hpp"

namespace viewer = ov_app::viewer;
using ov_3d::scene::RenderPassMode;

int main(int argc, char** argv) {
  const std::string_view pass_name = argc == 2 ? argv[1] : "";
  if (pass_name != "pbr" && pass_name != "clay") {
    std::fprintf(stderr, "usage: ov_live3d_screen pbr|clay\n");
    return 2;
  }
  ov_core::sys::ignore_sigpipe();
  uint8_t mode = pass_name == "pbr" ? 0 : 1;

  auto renderer = ov_3d::renderer::Renderer3D::new_headless();
  if (!renderer) {
    std::fprintf(stderr, "no 3D renderer: %s\n", renderer.error().c_str());
    return 2;
  }
  ov_3d::scene::Scene3D scene = ov_3d::scene::Scene3D::demo_night_drive();
  // The picture must be there before the window shows anything: a busy machine's screen then
  // never settles on the placeholder.
  if (!renderer->render_scene_rgba8(scene, viewer::k3dWidth, viewer::k3dHeight, viewer::render_pass_of(mode),
                                    std::nullopt, 2.0f)) {
    std::fprintf(stderr, "the 3D render failed\n");
    return 2;
  }

  ov_app::ui::WindowOptions wo;
  wo.title = "Orvane";
  auto win = ov_app::ui::Window::create(wo);
  if (!win) {
    std::fprintf(stderr, "%s\n", win.error().c_str());
    return 2;
  }
  ov_app::theme::apply_modern_cinema_theme();
  {
    ov_app::ui::GlTextureStore textures;
    viewer::ViewerState state;
    viewer::PictureSettings settings;
    const viewer::PictureContext ctx{nullptr, nullptr, nullptr, &textures, {}, {}};
    viewer::Live3D live;
    live.scene = &scene;
    live.render = [&](const ov_3d::scene::Scene3D& s, RenderPassMode pass,
                      const std::optional<ov_3d::renderer::CameraOverride>& eye,
                      float t) -> std::optional<std::vector<uint8_t>> {
      auto pixels = renderer->render_scene_rgba8(s, viewer::k3dWidth, viewer::k3dHeight, pass, eye, t);
      if (!pixels) return std::nullopt;
      return std::move(*pixels);
    };
    viewer::ViewerFrame frame;
    frame.playhead_secs = 2.0;
    frame.rate = {24, 1};
    frame.end_secs = 10.0;
    frame.live3d = &live;
    bool orbit_view = false;
    while (!(*win)->should_close()) {
      (*win)->wait_for_next_frame();
      (*win)->begin_frame();
      const ImVec2 size = ImGui::GetIO().DisplaySize;
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(size);
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
      ImGui::Begin("##viewer_panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      ImGui::PopStyleVar();
      ov_app::theme::panel_header_bar([&] {
        ov_app::theme::label("Viewer", ov_app::theme::COLOR_TEXT_DIM);
        ImGui::SameLine(0.0f, 12.0f);
        if (viewer::draw_live3d_toolbar(mode, orbit_view)) state.texture_key.clear();
      });
      live.pass = viewer::render_pass_of(mode);
      live.orbit_view = orbit_view;
      viewer::draw_viewer_contents(state, ctx, settings, frame);
      orbit_view = live.orbit_view;
      ImGui::End();
      (*win)->end_frame(ov_app::theme::COLOR_BG_PANEL);
    }
  }
  return 0;
}

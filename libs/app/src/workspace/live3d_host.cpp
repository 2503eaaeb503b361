// The viewer host's side of the 3D view: the app's fields in, the outcome back.
#include "live3d_host.hpp"

#include <imgui.h>

namespace ov_app {

viewer::SceneRender viewer_scene_render(OrvaneApp& app) {
  if (!app.renderer_3d) return {};
  return [&app](const ov_3d::scene::Scene3D& scene, ov_3d::scene::RenderPassMode pass,
                const std::optional<ov_3d::renderer::CameraOverride>& eye,
                float secs) -> std::optional<std::vector<uint8_t>> {
    auto pixels = app.renderer_3d->render_scene_rgba8(scene, viewer::k3dWidth, viewer::k3dHeight, pass, eye, secs);
    // A failed render is tried again next frame (the key is not stored); nothing to report.
    if (!pixels) return std::nullopt;
    return std::move(*pixels);
  };
}

std::optional<viewer::Live3D> live_view(OrvaneApp& app) {
  if (!app.viewer_show_3d) return std::nullopt;
  viewer::Live3D live;
  live.scene = &app.scene;
  live.render = viewer_scene_render(app);
  live.orbit = {app.orbit_yaw, app.orbit_pitch, app.orbit_distance};
  live.orbit_view = app.orbit_view;
  live.guide_aspect = app.guide_aspect;
  live.show_grid = app.viewer_show_grid;
  live.pass = viewer::render_pass_of(app.render_mode_3d);
  live.tool = app.viewer_tool;
  return live;
}

void apply_live_view(OrvaneApp& app, const std::optional<viewer::Live3D>& live, bool showed_3d) {
  if (live) {
    app.orbit_yaw = live->orbit.yaw;
    app.orbit_pitch = live->orbit.pitch;
    app.orbit_distance = live->orbit.distance;
    app.orbit_view = live->orbit_view;
    app.guide_aspect = live->guide_aspect;
    if (live->scene_edited) {
      // Over the version the copy was read at only: a refused or failed save is reported and the
      // project's scene comes back in its place.
      app.save_scene();
      app.viewer.texture_key.clear();
    }
  }
  if (showed_3d) app.mark_previs_seen();
}

void draw_live3d_header(OrvaneApp& app) {
  if (!app.viewer_show_3d) return;
  if (viewer::draw_live3d_toolbar(app.render_mode_3d, app.orbit_view)) app.viewer.texture_key.clear();
}

}  // namespace ov_app

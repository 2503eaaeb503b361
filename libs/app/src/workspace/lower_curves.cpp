// The Curves tab of the lower panel: the curves view on app.scene at the playhead. Every move
// redraws the viewer's 3D view; the scene is saved once, when the drag that moved a key ends.
// A scene replaced under a drag (an agent's change, another process's write) ends the drag:
// the moved key would otherwise carry the older scene's values over the new one.
#include "ov/app/app.hpp"
#include "ov/app/screens.hpp"

namespace ov_app {

void draw_curves_tab(OrvaneApp& app, OpenProject& p, ImVec2 region, std::vector<Command>&) {
  auto& state = app.curves;
  if (state.drag && state.drag_scene_version != p.scene_version) {
    state.drag.reset();
    state.drag_moved = false;
    app.status = "The 3D scene changed in the project during the drag; the key shows the project's scene";
  }
  const auto r =
      curves_view::draw_curves_view(region, app.curve_channel, app.scene, app.timeline_ui.playhead_secs, state);
  if (r.drag_started) state.drag_scene_version = p.scene_version;
  if (r.moved) app.viewer.texture_key.clear();
  if (r.drag_finished) app.save_scene();
}

}  // namespace ov_app

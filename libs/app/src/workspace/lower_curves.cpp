// The Curves tab of the lower panel. The curves view is drawn here with app.curve_channel,
// app.scene and the playhead; when it reports a change, app.save_scene() stores the scene.
// Until the view is built, a placeholder.
#include "ov/app/app.hpp"
#include "ov/app/screens.hpp"
#include "placeholder.hpp"

namespace ov_app {

void draw_curves_tab(OrvaneApp&, OpenProject&, ImVec2 region, std::vector<Command>&) {
  view_placeholder("Curves", "Camera and object keys of the 3D scene", region);
}

}  // namespace ov_app

#pragma once
// The viewer host's side of the live 3D view and the 3D rail of the cut: the app's renderer and
// 3D view settings handed to the viewer, and what the viewer did with them brought back (scene
// saves, the previs-seen mark, the orbit).
#include <optional>

#include "ov/app/app.hpp"
#include "ov/app/viewer/live3d.hpp"

namespace ov_app {

// The shared device's renderer for the viewer (empty without one).
viewer::SceneRender viewer_scene_render(OrvaneApp& app);
// The live view for this frame, when the viewer shows it.
std::optional<viewer::Live3D> live_view(OrvaneApp& app);
// After the viewer drew: the orbit and gate back into the app; a lens change saved through the
// hub; a scene shown for the first time marked seen.
void apply_live_view(OrvaneApp& app, const std::optional<viewer::Live3D>& live, bool showed_3d);
// The header's 3D buttons (render pass and camera) while the 3D view is shown.
void draw_live3d_header(OrvaneApp& app);

}  // namespace ov_app

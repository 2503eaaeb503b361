#pragma once
// The viewer's live 3D view: the app's 3D scene rendered through its cinema camera ("Shot Cam")
// or a free orbit camera, with the camera gate over the picture and the lens read-out in the
// top-left pill; its header buttons (render pass, camera) and transport buttons (gate aspect,
// T-stop, focal length).
//
// The viewer draws it when the caller hands it a `Live3D` (ViewerFrame::live3d): the caller
// copies the app's 3D view settings in, and after the frame copies them back, saves the scene
// when `scene_edited` is set and empties the viewer key when `rerender` is set.
//
//     viewer::Live3D live{.scene = &app.scene, .render = ..., .orbit = ..., ...};
//     frame.live3d = &live;
//     viewer::draw_viewer_contents(app.viewer, ctx, settings, frame);
//     if (live.scene_edited) app.save_scene();
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ov/app/previs/view3d.hpp"
#include "ov/app/viewer/picture.hpp"
#include "ov/render3d/renderer.hpp"
#include "ov/scene3d/scene.hpp"

namespace ov_app::viewer {

// Renders the scene at 1280 x 720 in a pass, through the orbit eye and target when given (else
// the cinema camera), at a time in seconds. None: no renderer, or the render failed.
using SceneRender = std::function<std::optional<std::vector<uint8_t>>(
    const ov_3d::scene::Scene3D&, ov_3d::scene::RenderPassMode, const std::optional<ov_3d::renderer::CameraOverride>&,
    float)>;

struct Live3D {
  // The app's copy of the scene: the lens buttons change it.
  ov_3d::scene::Scene3D* scene = nullptr;
  SceneRender render;  // empty: no renderer
  // The view's own settings, kept by the app for the run.
  view3d::Orbit orbit;
  bool orbit_view = false;
  float guide_aspect = 2.39f;
  bool show_grid = true;
  ov_3d::scene::RenderPassMode pass = ov_3d::scene::RenderPassMode::PbrBeauty;
  uint8_t tool = 0;  // the viewer's pointer tool (0 Select)

  // Set during the frame: a lens button changed the scene (the caller saves it).
  bool scene_edited = false;
};

// The live picture at `time_secs`: renders and uploads it under kViewerTexture only when its
// key differs from `state.texture_key`. A failed render changes nothing, so the next frame tries
// again. True when a new picture was stored.
bool update_live_picture(ViewerState& state, ov_app::ui::TextureStore* textures, const Live3D& live,
                         float time_secs);

// Orbit and zoom on the picture area, drawn just before as the last item: a drag (unless a
// drawing tool is chosen) turns the orbit, the wheel over it moves the camera in or out. Both
// switch to the free orbit and empty the viewer key.
void live_gestures(Live3D& live, ViewerState& state);

// "3D Space — ..." : the placeholder title of the 3D view.
extern const std::string_view kLive3DTitle;

// The header buttons of the 3D view: "PBR", "Clay", "Depth", "Matte", "Blueprint", a separator,
// "Shot Cam" and "Free Orbit". True when one was clicked (the caller empties the viewer key).
bool draw_live3d_toolbar(uint8_t& render_mode, bool& orbit_view);

// The transport's right-hand group, drawn right to left from the row's right edge: "16:9",
// "1.85", "2.39"; the T-stops; the focal lengths. A T-stop or focal-length click changes the
// scene and sets `live.scene_edited`. `focal_mm` is the lens evaluated at the playhead.
void draw_live3d_transport(Live3D& live, float focal_mm);

// The render pass a mode code names (codes past the last are the last).
ov_3d::scene::RenderPassMode render_pass_of(uint8_t mode);

}  // namespace ov_app::viewer

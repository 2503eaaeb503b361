#pragma once
// The viewer panel: header, picture area with its HUD pills, and the transport row (jump,
// play or pause, +1 s, timecode, status line). One entry point, `draw_viewer`, draws into the
// current ImGui window with what the caller hands it and returns what the person asked for;
// the caller applies it (playback clock, fill state).
//
//     viewer::ViewerFrame frame{.project = &view, .playhead_secs = p, ...};
//     viewer::ViewerActions a = viewer::draw_viewer(app.viewer, ctx, settings, frame);
//     if (a.toggle_play) app.playing = !app.playing;
//
// The second monitor shows the same texture in a window of its own (second_monitor.hpp).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "ov/app/viewer/marks.hpp"
#include "ov/app/viewer/picture.hpp"
#include "ov/core/model/timeline.hpp"

namespace ov_app::viewer {

struct Live3D;  // live3d.hpp

// ---- Rates and timecode ----
using ov_core::model::FrameRate;

// HH:MM:SS:FF of a frame count at the rate's nominal whole frames (non-drop-frame for
// 30000/1001); hours are not wrapped at 24.
std::string timecode_text(int64_t frame, FrameRate rate);
// "24 fps", "25 fps", "23.976 fps", "29.97 fps".
std::string rate_text(FrameRate rate);
// Where "+1 s" lands: one second on, but never past the end of the timeline.
double step_forward(double playhead_secs, double end_secs);

// ---- HUD pills ----
// Anchor codes: horizontal in the low byte (0 left, 1 centre, 2 right), vertical in the high
// byte (0 top, 1 centre, 2 bottom).
inline constexpr uint16_t hud_anchor(uint8_t horizontal, uint8_t vertical) {
  return static_cast<uint16_t>(horizontal | (vertical << 8));
}
struct PillRect {
  ImVec2 min, max;
};
// The pill around a text of `text_size` anchored at `pos`.
PillRect hud_pill_rect(uint16_t anchor, ImVec2 text_size, ImVec2 pos);
// Paints the pill: monospace size 10 #9E9E9E text in a (13,13,13,210) box, radius 3, a 1-point
// #222222 outline.
void draw_hud_pill(ImDrawList* painter, uint16_t anchor, std::string_view text, ImVec2 pos);

// ---- The panel ----
struct ViewerFrame {
  const ProjectView* project = nullptr;  // none: no project open
  double playhead_secs = 0.0;
  FrameRate rate{24, 1};  // the selected timeline's
  double end_secs = 0.0; // the end of its last clip
  bool playing = false;
  bool no_sound = false;  // the preview has no sound device: said beside the transport
  double play_rate = 1.0;  // the shuttle's: 2 at twice the rate, -1 backwards
  uint8_t lower_view = kLowerTimeline;
  std::optional<ov_core::ids::MediaId> focused;
  const std::optional<std::string>* status = nullptr;  // the status line
  bool filled = false;                                 // the viewer fills the work area
  // The shown bin item's own In and Out, as a pill at the picture's bottom left (empty: none).
  std::string source_marks;
  Live3D* live3d = nullptr;  // set: the live 3D view is shown instead of the cut (live3d.hpp)
  // Drawn over the picture after its pills (the marks and region comments); may be empty.
  std::function<void(const PictureArea&)> overlay;
};

struct ViewerActions {
  bool toggle_play = false;
  std::optional<double> set_playhead_secs;
  bool toggle_fill = false;
  // The picture is still being decoded: the caller should draw another frame soon (a decoded
  // frame, a still or a probe wakes the window by itself).
  bool waiting_for_frame = false;
  // The picture is being composed off this thread, which wakes nothing when done: draw again
  // shortly.
  bool waiting_for_composer = false;
  // Paused: the frames the playhead may jump to are still decoding (PictureStep::ahead_pending).
  bool waiting_ahead = false;
  // The picture is the 3D scene (the live view or a 3D clip of the cut).
  bool showed_3d = false;
};

// Header, picture and transport; uses and updates `state` (see update_picture).
ViewerActions draw_viewer(ViewerState& state, const PictureContext& ctx, const PictureSettings& settings,
                          const ViewerFrame& frame);
// The same without the header bar, for a host that draws its own (the workspace's viewer panel).
ViewerActions draw_viewer_contents(ViewerState& state, const PictureContext& ctx, const PictureSettings& settings,
                                   const ViewerFrame& frame);

// The transport row alone (drawn by draw_viewer under the picture).
ViewerActions draw_transport(const ViewerFrame& frame, int64_t playhead_frame);

// The bottom-left pill of a bin item's own marks: "Source In 00:00:01:00  ·  Out 00:00:01:23"
// (the Out pill names the last frame marked; "--" for a mark not set); empty without marks.
std::string source_marks_text(std::optional<int64_t> in, std::optional<int64_t> out, FrameRate rate);

// Top-right pill: "W×H  ·  Linear Float  ·  24 fps" with a picture, else without the size.
std::string format_pill_text(std::optional<std::pair<uint32_t, uint32_t>> size, FrameRate rate);

}  // namespace ov_app::viewer

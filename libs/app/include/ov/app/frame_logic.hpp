#pragma once
// The decisions of the frame loop as plain functions: the playback clock, the undo and redo keys,
// the fill key, the workspace's panel geometry and the manager windows' titles. The loop applies
// them; tests check them without a window.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "ov/core/model/clip.hpp"
#include "ov/core/model/timeline.hpp"

namespace ov_app {

// ---- Playback clock ----
// A run of playback starts at Play, at a move of the playhead by hand and when the loop's length
// changes; within a run the playhead's place is counted on without wrapping (`run_secs`).
//
// How long playback runs before it wraps: loop_frames / fps seconds, at least 1 s (a rate of no
// number counts as a 1 s loop, a zero rate as one that never ends).
double playback_loop_secs(double fps, int64_t loop_frames);
// The playhead of a run's place: wrapped into the loop (0 for no number).
double playback_wrap(double run_secs, double loop_secs);
// One frame of a run. Once its sound is heard (`heard_secs`, the run's place of what the ear
// hears now) the playhead stands there, never behind where it stood (a reading that comes a
// little early must not step the picture back); until then it runs on the wall clock, at most
// 0.1 s a frame.
double playback_advance(double run_secs, double dt_secs, std::optional<double> heard_secs);
// The display's delay after a frame of `frame_secs` while playing: a drawn frame reaches the
// screen about one frame's time later (rendered, then its swap). Smoothed over about ten frames,
// kept within 1/240 s and 0.1 s; a frame time of no number leaves it.
double next_display_delay(double delay_secs, double frame_secs);

// ---- A timeline's rate and length ----
// fps_num / fps_den frames per second; a rate with a zero part can't play and counts as 24.
double timeline_rate(const ov_core::model::Timeline& t);
// The same as a fraction (30000/1001 stays exact), for timecode and sample positions.
ov_core::model::FrameRate timeline_frame_rate(const ov_core::model::Timeline& t);
// The rate as the picker shows it: "24", "25", "29.97", "23.976" (at most three decimals).
std::string fps_label(const ov_core::model::Timeline& t);
// The frame after the last clip (0 for no clips).
int64_t timeline_end_frame(const std::vector<ov_core::model::Clip>& clips);
// What playback loops over: the timeline's real length at its true rate; an empty timeline
// loops over `min_frames` (the timeline view's minimum length).
struct PlaybackLoop {
  double fps = 24.0;
  int64_t frames = 600;
};
PlaybackLoop playback_loop(const ov_core::model::Timeline& t, const std::vector<ov_core::model::Clip>& clips,
                           int64_t min_frames);

// While the cut plays at `rate` (negative: backwards) on a timeline of `fps`, the seconds from a
// frame showing `playhead_secs` until the picture moves to its next frame: when the window next
// draws. A window drawing as fast as it can spends cores on pictures nobody sees. Never less than
// `min_secs` (a display's frame), never more than `max_secs` (the meters and the playhead line
// keep moving).
double secs_to_next_picture(double playhead_secs, double fps, double rate, double min_secs, double max_secs);

// ---- Undo and redo keys (Ctrl stands for Cmd) ----
enum class HistoryKey { None, Undo, Redo };
// Ctrl+Shift+Z redoes; Ctrl+Z without Shift undoes; never both.
HistoryKey history_key(bool ctrl, bool shift, bool z_pressed);

// ---- Following agents ----
// Codes of `lower_view`.
inline constexpr uint8_t kLowerTimeline = 0;
inline constexpr uint8_t kLowerCanvas = 1;
inline constexpr uint8_t kLowerBin = 2;
inline constexpr uint8_t kLowerCurves = 3;
// The lower view an agent's command switches to while Follow is on: the canvas for names
// holding "node" or "container", else the timeline for "timeline" or "clip", else none.
std::optional<uint8_t> follow_view_for_command(std::string_view command_name);

// How often the database fingerprint is compared, at most.
inline constexpr std::chrono::milliseconds kDbPollInterval{800};

// ---- Fill key ----
// The new filled panel after the fill key (`): a filled layout is restored, else the hovered panel fills.
uint8_t fill_after_space(uint8_t filled_panel, uint8_t hovered_panel);

// ---- Workspace geometry ----
inline constexpr float kTopBarHeight = 40.0f;
struct WorkspaceLayout {
  ImVec2 top_min, top_max;        // the top bar
  ImVec2 right_min, right_max;    // right panel (full height below the bar)
  ImVec2 lower_min, lower_max;    // lower panel (left of the right panel)
  ImVec2 viewer_min, viewer_max;  // the rest: the viewer
  float right_width = 0.0f;       // after clamping
  float lower_height = 0.0f;
};
// Right panel width clamped to 220 .. max(0.55 W, 260); lower panel height to 140 .. max(H - 180, 160).
float clamp_right_width(float width, float screen_w);
float clamp_lower_height(float height, float screen_h);
WorkspaceLayout workspace_layout(float screen_w, float screen_h, float right_width, float lower_height);

// ---- Manager windows ----
// "Plugins (Independent · Updatable)", ...; empty for 0 and unknown codes.
std::string_view manager_window_title(uint8_t kind);
// Default width: 600 for Plugins and Workflow Packs, 460 for the others; height 620.
ImVec2 manager_window_default_size(uint8_t kind);

}  // namespace ov_app

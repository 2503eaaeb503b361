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
struct PlaybackStep {
  double playhead_secs = 0.0;  // the new playhead
  bool start_audio = false;    // (re)start the preview audio from it
};
// One frame of running playback: the playhead advances by at most 0.1 s and wraps after
// loop_frames / fps seconds (at least 1 s). Audio restarts when the playhead was moved by
// hand by more than 0.35 s since the last frame, when the clock wrapped, or when it was not
// started in this run yet.
PlaybackStep playback_step(double playhead_secs, double dt_secs, double fps, int64_t loop_frames,
                           double audio_playhead_secs, bool audio_playing);
// One frame of playback once the preview sound is heard: the playhead stands at `heard_secs`
// (the timeline's second the sound has reached now), never behind where it stood (the player's
// clock is read to 10 ms, and a picture must not step back), and wraps as playback_step does,
// which restarts the sound.
PlaybackStep playback_step_by_sound(double playhead_secs, double heard_secs, double fps, int64_t loop_frames);
// How long the playhead waits for a started sound to be heard before it runs on meanwhile.
inline constexpr std::chrono::milliseconds kSoundStartWait{2000};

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
// The new filled panel after Space: a filled layout is restored, else the hovered panel fills.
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

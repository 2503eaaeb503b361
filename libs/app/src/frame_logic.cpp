/*
 * Pure calculations behind the window's frames: playback time, redraw delays, frame rates, key and
 * panel choices, and the workspace layout. They keep no state, so callers pass in the last value
 * and store the result. Odd input such as a zero rate, a NaN or a tiny window is mostly turned
 * into a usable value instead of an error.
 */
#include "ov/app/frame_logic.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ov_app {

double playback_loop_secs(double fps, int64_t loop_frames) {
  const double length = static_cast<double>(loop_frames) / fps;
  // No frames at zero fps is 0/0, and std::max would pass that NaN on. Otherwise 48 frames at 24
  // fps loop in 2 seconds, and 12 frames are raised to 1.
  if (std::isnan(length)) return 1.0;
  return std::max(length, 1.0);
}

double playback_wrap(double run_secs, double loop_secs) {
  const double p = std::fmod(run_secs, loop_secs);
  if (std::isnan(p)) return 0.0;
  // fmod keeps the sign of the run time: -0.5 in a 2 second loop becomes 1.5.
  return p < 0.0 ? p + loop_secs : p;
}

double playback_advance(double run_secs, double dt_secs, std::optional<double> heard_secs) {
  // The sound's position leads, but the picture never steps back: at 5.0 with 4.9 heard it stays
  // at 5.0. Without sound, a stall of 2 seconds advances only 0.1.
  if (heard_secs && std::isfinite(*heard_secs)) return std::max(run_secs, *heard_secs);
  return run_secs + std::min(dt_secs, 0.1);
}

double next_display_delay(double delay_secs, double frame_secs) {
  if (!std::isfinite(frame_secs) || frame_secs <= 0.0) return delay_secs;
  // Each call moves a tenth of the way to the measured frame time, so one slow frame barely shows:
  // 0.020 with a frame of 0.030 gives 0.021.
  const double next = delay_secs + 0.1 * (std::min(frame_secs, 0.1) - delay_secs);
  return std::clamp(next, 1.0 / 240.0, 0.1);
}

double secs_to_next_picture(double playhead_secs, double fps, double rate, double min_secs, double max_secs) {
  // Written as a negated comparison so that a NaN fps is caught too.
  if (!(fps > 0.0) || !std::isfinite(rate) || rate == 0.0 || !std::isfinite(playhead_secs)) return max_secs;
  // As the viewer counts frames: a playhead a hair below a frame's start shows that frame.
  constexpr double kTolerance = 1e-6;
  const double at = playhead_secs * fps;
  // Backwards, the frame shown changes as soon as the playhead goes below its start.
  const double next = std::floor(at + kTolerance) + (rate > 0.0 ? 1.0 : 0.0);
  // At 1.01 seconds and 24 fps the playhead is at frame 24.24. Forwards, 0.76 of a frame is left,
  // about 0.032 seconds; backwards 0.24, or 0.01. Double speed halves either wait.
  return std::clamp(std::abs(next - at) / fps / std::abs(rate), min_secs, max_secs);
}

double timeline_rate(const ov_core::model::Timeline& t) { return timeline_frame_rate(t).fps(); }

ov_core::model::FrameRate timeline_frame_rate(const ov_core::model::Timeline& t) {
  // A zero in either part falls back to 24 fps, which also keeps a zero denominator from the
  // remainder taken in fps_label.
  if (t.fps_num == 0 || t.fps_den == 0) return ov_core::model::FrameRate(24, 1);
  return ov_core::model::FrameRate::of(t);
}

std::string fps_label(const ov_core::model::Timeline& t) {
  const ov_core::model::FrameRate rate = timeline_frame_rate(t);
  if (rate.num % rate.den == 0) return std::to_string(rate.num / rate.den);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", rate.fps());
  std::string s(buf);
  while (!s.empty() && s.back() == '0') s.pop_back();
  // A rate that rounds to a whole number, such as "30.000", has by now shrunk to "30."; 24000/1001
  // ends as "23.976".
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

int64_t timeline_end_frame(const std::vector<ov_core::model::Clip>& clips) {
  int64_t end = 0;
  // A negative duration counts as zero, and the end never falls below frame 0.
  for (const auto& c : clips) end = std::max(end, c.start_frame + std::max<int64_t>(c.duration_frames, 0));
  return end;
}

PlaybackLoop playback_loop(const ov_core::model::Timeline& t, const std::vector<ov_core::model::Clip>& clips,
                           int64_t min_frames) {
  const int64_t end = timeline_end_frame(clips);
  return PlaybackLoop{timeline_rate(t), end > 0 ? end : min_frames};
}

HistoryKey history_key(bool ctrl, bool shift, bool z_pressed) {
  if (!ctrl || !z_pressed) return HistoryKey::None;
  return shift ? HistoryKey::Redo : HistoryKey::Undo;
}

std::optional<uint8_t> follow_view_for_command(std::string_view name) {
  // Node and container are tested first, so a name holding both "node" and "clip" opens the
  // canvas.
  if (name.find("node") != std::string_view::npos || name.find("container") != std::string_view::npos)
    return kLowerCanvas;
  if (name.find("timeline") != std::string_view::npos || name.find("clip") != std::string_view::npos)
    return kLowerTimeline;
  return std::nullopt;
}

uint8_t fill_after_space(uint8_t filled_panel, uint8_t hovered_panel) {
  // Panel 3 is filled first from any other state; with 3 already filled, the hovered panel takes
  // over.
  if (filled_panel != 3) return 3;
  return hovered_panel;
}

float clamp_right_width(float width, float screen_w) {
  // The upper limit never drops below 260, so it stays above the 220 minimum: a 400 wide screen
  // gives 260, a 1000 wide one 550.
  const float hi = std::max(0.55f * screen_w, 260.0f);
  return std::max(220.0f, std::min(width, hi));
}

float clamp_lower_height(float height, float screen_h) {
  const float hi = std::max(screen_h - 180.0f, 160.0f);
  return std::max(140.0f, std::min(height, hi));
}

WorkspaceLayout workspace_layout(float w, float h, float right_width, float lower_height) {
  WorkspaceLayout l;
  l.right_width = clamp_right_width(right_width, w);
  l.lower_height = clamp_lower_height(lower_height, h);
  const float top = kTopBarHeight;
  // In a window narrower than the right panel's minimum the split stops at 0, leaving the viewer
  // no width instead of a negative one; split_y likewise never rises above the top bar.
  const float split_x = std::max(0.0f, w - l.right_width);
  const float split_y = std::max(top, h - l.lower_height);
  l.top_min = ImVec2(0, 0);
  l.top_max = ImVec2(w, top);
  l.right_min = ImVec2(split_x, top);
  l.right_max = ImVec2(w, h);
  l.lower_min = ImVec2(0, split_y);
  l.lower_max = ImVec2(split_x, h);
  l.viewer_min = ImVec2(0, top);
  l.viewer_max = ImVec2(split_x, split_y);
  return l;
}

std::string_view manager_window_title(uint8_t kind) {
  switch (kind) {
    case 1: return "Plugins (Independent \xC2\xB7 Updatable)";
    case 2: return "Workflow Packs (Independent \xC2\xB7 Updatable)";
    case 3: return "Providers (Your Keys \xC2\xB7 Live Models \xC2\xB7 Step 5)";
    case 4: return "Account (Supabase Offline Session)";
    case 5: return "Hotkeys";
    default: return "";
  }
}

ImVec2 manager_window_default_size(uint8_t kind) {
  return ImVec2(kind == 1 || kind == 2 ? 600.0f : 460.0f, 620.0f);
}

}  // namespace ov_app

#pragma once
// The pure parts of the timeline's drawing and toolbar: peaks, colours and looks, labels, ruler
// ticks, timecode, zoom and the toolbar's choices. Everything here is a function of its
// arguments, so tests check it by tables.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "ov/core/model/clip.hpp"
#include "ov/core/model/media.hpp"
#include "ov/core/model/timeline.hpp"
#include "ov/ui/icons.hpp"

namespace ov_app::timeline_view {

namespace model = ov_core::model;

inline constexpr size_t kPeakCount = 128;
inline constexpr uint32_t kWaveformRate = 12000;

// 128 values in 0..1: the largest magnitude of each of 128 buckets (count / 128 samples each
// from 256 samples on, else one), divided by the largest (at least 0.01). No samples: 128 x 0.1.
std::vector<float> downsample_peaks(std::span<const float> samples);

// How loud a clip's sound is drawn `frames_in` frames into it (0 .. its length): its gain as a
// factor (0 at -60 dB) times its fades on the equal-power curve the mix plays them with.
float card_wave_level(const model::Clip& clip, double frames_in);

// The volume line's height on a card, 0 (bottom, -60 dB: silent) .. 1 (top, +24 dB), even in dB;
// and the gain at a height, clamped and kept to tenths of a dB.
float volume_line_level(double gain_db);
double volume_line_db(float level);

// ---- Colours and looks ----
struct Rgb {
  uint8_t r, g, b;
};
Rgb kind_color(model::TrackKind kind);
ImU32 with_alpha(Rgb c, uint8_t alpha);
ov_app::icons::Icon rail_icon(model::TrackKind kind);

enum class CardLook : uint8_t { Plugin, Title, Scene, Voice, Music, Sound, Plain };
CardLook card_look(const model::Clip& clip, model::TrackKind rail_kind);
ImU32 card_fill(CardLook look);
ImU32 card_outline(CardLook look);

// "T  <text>" for titles (a leading "lower:" dropped, line breaks as " · "), "3D  <camera> ·
// <scene>" for 3D scenes, else the clip's name.
std::string card_label(const model::Clip& clip);

// A clip's speed as its card and the inspector write it: "Hold" for 0 (one frame held), else
// two decimals and "x" ("2.00x", "0.50x").
std::string speed_text(double speed);
// What a card shows of its clip's speed: nothing at normal speed (1), else speed_text.
std::optional<std::string> card_speed_badge(const model::Clip& clip);

// A pan as a header and a card write it: "C" in the centre, else "L" or "R" and how far (to the
// nearest whole step): "L100", "R35".
std::string pan_text(double pan);
// What a card shows of where its sound sits and which channels it plays: the pan when off
// centre, then the channels when not as the file has them ("ch 2", "1+2", "5.1"); empty when
// neither.
std::string card_sound_badge(const model::Clip& clip);

// The title text of a clip, or null.
const std::string* title_text(const model::Clip& clip);
bool starts_with(std::string_view text, std::string_view prefix);

// Which synthesised cue an "sfx:" text names: -1 for the bed, 0..3 for the trailer kinds, none
// for any other text.
std::optional<int> sfx_synth_kind(std::string_view text);

// ---- Ruler and timecode ----
struct RulerScale {
  int64_t fps_i = 24;       // whole rate
  int64_t minor_step = 6;   // frames
  int64_t major_step = 24;  // frames
  bool minor_ticks = true;  // drawn only from 48 points a second
};
RulerScale ruler_scale(double fps, float px_per_frame);
// "mm:ss" of frame / fps_i whole seconds.
std::string ruler_label(int64_t frame, int64_t fps_i);
// "mm:ss:ff · F<frame>" with the whole rate (rounded; 29.97 counts 30 frames a second).
std::string format_timecode(int64_t frame, double fps);
// "+0.0 dB", "-6.5 dB".
std::string format_db(float db);

// ---- Toolbar ----
float zoom_in(float px_per_frame);
float zoom_out(float px_per_frame);
// Zoom that fits the edit (clips' end, 240 with none, at least 72) into `free_width` - 140
// (at least 300), clamped to 0.8 .. 12.
float fit_zoom(std::span<const model::Clip> clips, float free_width);
// The track "+ Add Clip" puts an item on: audio items on the first dialogue, audio, music or
// sfx track; everything else on the first video track. Null when there is none.
const model::Track* add_clip_track(std::span<const model::Track> tracks, model::MediaKind kind);
// The last component of a rel_path, "Clip" when there is none.
std::string clip_name_from_rel_path(std::string_view rel_path);
// "M<markers + 1>".
std::string next_marker_label(size_t marker_count);
inline constexpr std::string_view kMarkerColor = "#f59e0b";
inline constexpr int64_t kFreezeHoldFrames = 24;

}  // namespace ov_app::timeline_view

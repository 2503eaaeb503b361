#pragma once
// The timeline view's state, kept by the desktop for its whole run and handed to the view every
// frame, with the layout constants and derived sizes that drawing and gestures share, and the
// small question other parts of the desktop ask: the picture a frame shows.
//
// The view's rate is the drawn timeline's (fps_num / fps_den, at least 1); `fps` keeps the rate
// of the timeline drawn last so that the viewer, the clock and the audio preview agree with it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ov/core/model/clip.hpp"
#include "ov/core/model/media.hpp"
#include "ov/core/model/timeline.hpp"
#include "ov/core/model/transition.hpp"

namespace ov_app::timeline_view {

class PreviewCache;

namespace model = ov_core::model;

// ---- Layout constants (points unless said otherwise) ----
inline constexpr float kHeaderWidth = 132.0f;
inline constexpr float kRulerHeight = 24.0f;
inline constexpr float kFirstRailOffset = 2.0f;
inline constexpr float kRailGap = 3.0f;
inline constexpr float kBottomMargin = 10.0f;
inline constexpr float kMinContentHeight = 160.0f;
inline constexpr float kWidthSlack = 140.0f;
inline constexpr int64_t kTailFrames = 72;
inline constexpr int64_t kEmptyLengthFrames = 240;
inline constexpr float kCardInset = 2.0f;
inline constexpr float kMinCardHeight = 18.0f;
inline constexpr float kMinCardWidth = 16.0f;
inline constexpr float kSnapDistance = 8.0f;
inline constexpr float kMinZoom = 0.6f;
inline constexpr float kMaxZoom = 14.0f;

// A drag of a clip's body or right edge: the accumulated pointer movement since it started.
struct ClipDrag {
  ov_core::ids::ClipId clip_id;
  float dx = 0.0f;
  friend bool operator==(const ClipDrag&, const ClipDrag&) = default;
};

// The tool the timeline's drags use. Modifiers held when a drag starts reach the others: Alt on
// a clip's edge ripples, Alt+Shift on a clip's body slips, Ctrl+Alt on it slides.
enum class EditTool { Select, Ripple, Roll, Slip, Slide };

// What an editing drag does when it is let go.
enum class EditDragKind {
  RippleStart,      // ripple_trim of the clip's start
  RippleEnd,        // ripple_trim of the clip's end
  Roll,             // roll_edit of the cut after the clip
  Slip,             // slip_clip
  Slide,            // slide_clip
  FadeIn,           // set_clip_fades, the fade in
  FadeOut,          // set_clip_fades, the fade out
  TransitionStart,  // set_transition's length, from its left edge
  TransitionEnd,    // set_transition's length, from its right edge
  TrackGain,        // set_track_gain
  TrackPan,         // set_track_pan
};

// An editing drag: the clip (transition, track) it holds and the pointer's movement since it
// started. The cards it touches follow it on screen; one command goes when it is let go.
struct EditDrag {
  EditDragKind kind = EditDragKind::RippleEnd;
  std::string id;
  float dx = 0.0f;
  friend bool operator==(const EditDrag&, const EditDrag&) = default;
};

// The cut between two clips of one track: `to` starts where `from` ends.
struct CutPoint {
  ov_core::ids::ClipId from;
  ov_core::ids::ClipId to;
  friend bool operator==(const CutPoint&, const CutPoint&) = default;
};

// An empty stretch of a track, named by a frame inside it.
struct GapPoint {
  ov_core::ids::TrackId track;
  int64_t frame = 0;
  friend bool operator==(const GapPoint&, const GapPoint&) = default;
};

// A rectangle dragged over empty rails, in points from the scroll content's top left corner.
struct Marquee {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool additive = false;  // Ctrl held: adds to the selection instead of replacing it
};

struct VolumeDrag {
  ov_core::ids::ClipId clip_id;
  double db_at_start = 0.0;
  float dy = 0.0f;
  friend bool operator==(const VolumeDrag&, const VolumeDrag&) = default;
};

struct TimelineUiState {
  TimelineUiState();
  ~TimelineUiState();
  TimelineUiState(TimelineUiState&&) noexcept;
  TimelineUiState& operator=(TimelineUiState&&) noexcept;

  // Set by a click or a drag start on a card; cleared only by the toolbar's Delete. It may name
  // a clip that is gone or lies on another timeline: that counts as no selection.
  std::optional<ov_core::ids::ClipId> selected_clip;
  std::optional<ClipDrag> move_drag;
  std::optional<ClipDrag> trim_drag;
  // Clips chosen beside `selected_clip` (Ctrl-click, the marquee). Read the selection through
  // selected_clips, change it through the functions below.
  std::set<std::string, std::less<>> also_selected;
  // A cut, a gap or a transition chosen by a click; choosing one clears the clips' selection.
  std::optional<CutPoint> selected_cut;
  std::optional<GapPoint> selected_gap;
  std::optional<ov_core::ids::TransitionId> selected_transition;
  EditTool tool = EditTool::Select;
  std::optional<EditDrag> edit_drag;
  std::optional<Marquee> marquee;
  // The open right-click menu is a gap's (else a transition's).
  bool context_gap = false;
  // x of the snap line of the frame being drawn (cleared at every draw).
  std::optional<float> snap_guide;
  std::set<std::string, std::less<>> expanded_rails;
  // A drag of a sound clip's volume line: the clip's stored gain when it started and the
  // pointer's movement since. The line follows it; its end sends the one set_clip_gain.
  std::optional<VolumeDrag> volume_drag;
  // Thumbnails and waveforms, decoded off the UI thread (see preview_cache.hpp).
  std::unique_ptr<PreviewCache> previews;
  double playhead_secs = 0.0;
  // The drawn timeline's rate; at least 1.
  double fps = 24.0;
  int64_t min_length_frames = 600;
  // The length of the timeline drawn last, in frames (at least min_length_frames): the playback
  // clock wraps and the transport steps within it.
  int64_t length_frames = 600;
  float px_per_frame = 3.0f;
  bool scrubbing = false;
  bool snap = true;

  // ---- The selection ----
  bool clip_selected(std::string_view clip_id) const;
  // Only this clip.
  void select_clip(const ov_core::ids::ClipId& clip);
  // Ctrl-click: in or out of the selection.
  void toggle_clip(const ov_core::ids::ClipId& clip);
  // Clips, cut, gap and transition.
  void clear_selection();

};

// The clips chosen on the timeline, those of `clips` only (one gone or on another timeline is
// no selection), in `clips`' order. Everything that acts on the selection (keys, commands) reads
// it through here.
std::vector<ov_core::ids::ClipId> selected_clips(const TimelineUiState& state, std::span<const model::Clip> clips);

// ---- Rates and frames ----
// The timeline's frames a second, at least 1 (a zero part of its stored rate read as 1).
double timeline_rate(const model::Timeline& timeline);
double timeline_rate(model::FrameRate rate);
// The rate's whole frames per second for labels (ruler, timecode): rounded, at least 1. 23.976
// gives 24 and 29.97 gives 30.
int64_t whole_rate(double fps);
// The frame showing at `secs`: the whole frames begun, floor(secs x fps), 0 when negative. The
// one conversion of the playhead to a frame: the viewer's timecode and picture, the toolbar's
// timecode and commands, snapping and the plug-in band all use it, so they never disagree. A
// product less than a millionth of a frame short of a whole number counts as that frame: the
// seconds of frame f at 30000/1001 are not exact in binary, and f / fps x fps can come out as
// f - 1e-13, which must still read back as f.
int64_t frame_at(double secs, double fps);
inline int64_t playhead_frame(const TimelineUiState& s) { return frame_at(s.playhead_secs, s.fps); }

// The clip the viewer shows at `frame`: the first clip covering it on the unmuted video track of
// lowest order_index (ties keep list order).
const model::Clip* active_video_clip_at_frame(std::span<const model::Track> tracks,
                                              std::span<const model::Clip> clips, int64_t frame);

// ---- Cuts and gaps ----
// The chosen cut when both its clips still meet on `clips`; else, when exactly two selected
// clips meet on one track, the cut between them.
std::optional<CutPoint> selected_cut_of(const TimelineUiState& state, std::span<const model::Clip> clips);
// The empty stretch [from, to) of `track` around `frame`, when a clip follows it.
struct GapSpan {
  int64_t from = 0;
  int64_t to = 0;
};
std::optional<GapSpan> gap_at(std::span<const model::Clip* const> track_clips, int64_t frame);

// ---- Rails and derived sizes ----
// Rail order group of a kind (plugins first, captions last).
int rail_group(model::TrackKind kind);
float rail_height(model::TrackKind kind, bool expanded);

// The end of the last clip (240 with none), plus 72, at least `min_length`.
int64_t timeline_length_frames(std::span<const model::Clip> clips, int64_t min_length);

struct RailLayout {
  size_t track = 0;  // index into the tracks given
  float top = 0.0f;  // from the area's top
  float height = 0.0f;
  bool expanded = false;
};

struct Layout {
  int64_t length_frames = 0;
  float content_width = 0.0f;
  float content_height = 0.0f;
  std::vector<RailLayout> rails;  // in rail order
};

// Rail order (kind group, then order_index; stable), heights, tops and the content's size.
Layout compute_layout(std::span<const model::Track> tracks, std::span<const model::Clip> clips,
                      const TimelineUiState& state, float available_width);

// ---- Snapping ----
struct SnapResult {
  float x = 0.0f;
  std::optional<float> guide;
};
// Snap targets: frame 0, the playhead frame, then each clip's start and end in list order.
std::vector<int64_t> snap_targets(std::span<const model::Clip> clips, int64_t playhead);
// The card's left edge `x` of a clip (own start and end frames `own_start`, `own_end`) moved by
// `dx` points; the first target that either edge reaches within 8 points wins, left edge first.
SnapResult snap_card(float x, float dx, float px_per_frame, int64_t duration_frames, int64_t own_start,
                     int64_t own_end, std::span<const int64_t> targets, float content_left, bool snap_on);

// Rounded half away from zero.
int64_t round_frames(double v);

}  // namespace ov_app::timeline_view

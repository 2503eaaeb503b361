#pragma once
// What frame f of a timeline's cut is, read the same way by every reader: the desktop's viewer
// and its look-ahead, the cut export, the frame sheet and the timeline's clip thumbnails.
//
// Source frames count at the timeline's rate, whatever the file's own rate: a clip's in-point
// and source frame n of it stand for the file's picture at n / (the timeline's rate) seconds
// from the file's start. A reader that counts the file's own frames (a decoder, a frame cache)
// reads the file frame nearest that instant: file_frame() below. Every reader of pictures
// (viewer, look-ahead, thumbnails, exports) maps through it, so footage of any rate shows the
// same frame everywhere and stays with its sound.
//
// A frame is a picture (a source frame of one media clip's file, a clip on a picture track that
// has no picture of its own, or nothing), the 3D clip of the rail at that frame, the saved
// grade of the clip whose picture it is, and the titles and plug-in bands drawn over it. Readers
// turn it into pixels their own way (a frame cache, a decoder run, a still), and never decide
// again which clip shows or which of its source frames.
//
// Picture tracks are the unmuted video tracks; the one with the lowest order_index is the
// upper one (the timeline draws it highest) and its clip covers those of the tracks below. On
// one track a hold covers the other clips it overlaps (a freeze is laid over its shot), and
// otherwise the first clip in clip order shows. A clip of a sound file gives no picture and
// hides nothing. Titles on picture tracks are drawn over the picture of the tracks below them;
// a title on a track below the picture's own is covered by it.
//
//     const ov_engine::cut::Cut cut(tracks, clips, kind_of_media);
//     const ov_engine::cut::Frame frame = cut.frame_at(f);
//     if (const auto* media = std::get_if<ov_engine::cut::MediaPicture>(&frame.picture)) ...
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ov/core/ids.hpp"
#include "ov/core/model/clip.hpp"
#include "ov/core/model/media.hpp"
#include "ov/core/model/timeline.hpp"
#include "ov/core/model/transition.hpp"
#include "ov/engine/grade.hpp"

namespace ov_engine::cut {

namespace model = ov_core::model;

// ---- One rule for the source frame ----

// A clip that holds one frame: its speed is 0, or not a number above 0 (negative, NaN), which
// the records may hold although no command writes it (the records' own rule, for a clip or a
// speed).
using model::is_hold;

// The source frame a media clip shows at timeline frame f: for a speed above 0,
// source_in_frame + floor((f - start_frame) x speed); for a hold, source_in_frame at every
// frame. Saturates at the ends of the 64-bit range (an infinite speed runs to the largest
// frame, past any file's end) and is never below 0. Frames before the clip's start count as
// its start.
std::int64_t source_frame(const model::Clip& clip, std::int64_t f);

// The first and last source frames the clip shows over its length (an empty clip: its first).
std::int64_t first_source_frame(const model::Clip& clip);
std::int64_t last_source_frame(const model::Clip& clip);

// The first timeline frame from `f` on, within the clip, whose source frame lies past `source`;
// the clip's end (start + duration, saturated) when none does. A reader that skips the frames
// a fast clip leaves out, or that reads a hold's one frame, asks it for the next frame it needs.
std::int64_t next_frame_past(const model::Clip& clip, std::int64_t f, std::int64_t source);

// The clip's end: start_frame + duration_frames, saturated; its start when the length is not
// above 0.
std::int64_t clip_end(const model::Clip& clip);

// The source frame a media clip shows at timeline frame f, reaching past its edges as a
// transition reads it: before its start the frames before its in-point (never below 0), after
// its end the frames after its last one.
std::int64_t source_frame_beyond(const model::Clip& clip, std::int64_t f);

// ---- Source frames and the file's own frames ----

// The instant of source frame n is n / rate seconds from the file's start (rate.instant(n)).

// The file frame nearest the instant of source frame n, for a file of `file_rate` counted from
// 0: round(n x file_rate / rate), and halfway between two frames the later one (as ffmpeg's fps
// filter picks; rate.rescale). Never below 0; saturates at the 64-bit range. A file whose rate
// is not known counts at the timeline's own (frame for frame).
std::int64_t file_frame(std::int64_t n, model::FrameRate rate, std::optional<model::FrameRate> file_rate);

// The same from an instant in seconds (what a reader seeking by time holds); frame 0 when the
// file's rate is not known.
std::int64_t file_frame_at(double secs, std::optional<model::FrameRate> file_rate);

// The clip's saved grade; neutral when it has none or it does not read as a grade.
grade::GradeParams saved_grade(const model::Clip& clip);

// A still picture drifts from zoom 1.00 to 1.06 over its clip's length.
float still_zoom(const model::Clip& clip, std::int64_t f);

// ---- What is over the picture ----

struct Title {
  std::string text;
  float opacity = 0.0f;  // model::title_opacity: ten frames of fade at each end
  friend bool operator==(const Title&, const Title&) = default;
};

// A greenscreen key: the key colour (display-encoded red, green, blue in 0..1), the distance
// inside which a pixel is fully keyed, the width over which the key fades out, and how much
// green spill is taken out.
struct Key {
  std::array<float, 3> color{0.0f, 1.0f, 0.0f};
  float tolerance = 0.35f;
  float softness = 0.12f;
  float spill = 0.5f;
  friend bool operator==(const Key&, const Key&) = default;
};

// A clip of a plug-in track standing for a GPU effect: the clip's id, the plug-in's id (every
// leading "plugin:" removed; empty for the bare prefix, which names no installed plug-in), and
// what the band keeps: its parameter values (those it does not keep are the plug-in's
// defaults) and its key (none: no key).
struct PluginBand {
  std::string clip_id;
  std::string plugin_id;
  std::map<std::string, float> values;
  std::optional<Key> key;
  friend bool operator==(const PluginBand&, const PluginBand&) = default;
};

// ---- The picture ----

// The frames of a picture counted at its file's own rate (see file_frame).
struct FileFrames {
  model::FrameRate rate;        // the file's rate the frames count at
  std::int64_t frame = 0;       // the file frame to show
  std::int64_t first = 0;       // the shot's first file frame
  std::int64_t last = 0;        // its last file frame
  friend bool operator==(const FileFrames&, const FileFrames&) = default;
};

// A media clip at the frame: the frame of its item's file to show.
struct MediaPicture {
  const model::Clip* clip = nullptr;
  ov_core::ids::MediaId media_id;
  std::int64_t source_frame = 0;  // at the timeline's rate
  std::int64_t shot_first = 0;  // the clip's first source frame: nothing before it is in the cut
  std::int64_t shot_last = 0;   // its last source frame
  double secs = 0.0;            // the instant of source_frame in the file (at the timeline's rate)
  // The same frames at the file's own rate; none when the cut does not know the file's rate
  // (not given one, or the file is not probed yet).
  std::optional<FileFrames> file;
  bool hold = false;
  float still_zoom = 1.0f;  // what a still picture is drawn at (a video ignores it)
  bool in_bin = true;       // false: no bin item has this id
};

// A clip on a picture track whose source has no picture (a 3D scene or a graph node placed
// there): it covers the tracks below with no picture.
struct NoPicture {
  const model::Clip* clip = nullptr;
};

using Picture = std::variant<std::monostate, MediaPicture, NoPicture>;

// The first clip of an unmuted 3D track, in clip order, at the frame: what shows when the
// picture tracks give nothing. `frames_in` counts from its start.
struct ScenePicture {
  const model::Clip* clip = nullptr;
  std::int64_t frames_in = 0;
};

// How the frame's picture is mixed with a second one and with black, for a fade or a
// transition:
//
//   shown = level x ((1 - amount) x picture + amount x other)
//
// `other` is the other shot of a transition (beyond its clip's edge, where the transition
// reaches past it) or what a fading clip fades to: the picture of the tracks below. Nothing
// there mixes in black.
struct Mix {
  Picture other;
  grade::GradeParams other_grade;  // the other picture's saved grade
  float amount = 0.0f;
  float level = 1.0f;
};

struct Frame {
  std::int64_t frame = 0;
  Picture picture;
  std::optional<Mix> mix;  // none: the picture alone
  std::optional<ScenePicture> scene;
  // The saved grade of the media clip whose picture it is; neutral otherwise.
  grade::GradeParams grade;
  std::vector<Title> titles;       // in clip order, later ones over earlier ones
  std::vector<PluginBand> bands;   // in clip order
};

// A bin item's kind by its id; none when the bin holds no such item.
using MediaKindOf = std::function<std::optional<model::MediaKind>(const ov_core::ids::MediaId&)>;
// A bin item's file's own frame rate by its id; none while it is not known.
using FileRateOf = std::function<std::optional<model::FrameRate>(const ov_core::ids::MediaId&)>;

// One timeline's tracks and clips (clips in clip order: by start frame, then as stored),
// borrowed for as long as the reader lasts, at the timeline's rate (24 frames a second unless
// given). With `file_rate`, each media picture also carries its frames at its file's rate.
class Cut {
 public:
  // `transitions`: those of the timeline, each between two adjacent clips of one track. `rate`
  // is the timeline's; `file_rate` gives each media file's own frame rate.
  Cut(std::span<const model::Track> tracks, std::span<const model::Clip> clips, MediaKindOf kind_of,
      std::span<const model::Transition> transitions = {}, model::FrameRate rate = model::FrameRate(24),
      FileRateOf file_rate = {});
  Cut(std::span<const model::Track> tracks, std::span<const model::Clip> clips, MediaKindOf kind_of,
      model::FrameRate rate, FileRateOf file_rate = {})
      : Cut(tracks, clips, std::move(kind_of), {}, rate, std::move(file_rate)) {}

  // Frame f whole: picture, its mix, 3D clip, grade, titles and bands.
  Frame frame_at(std::int64_t f) const;
  // The mix of frame f alone (none: the picture as it is).
  std::optional<Mix> mix_at(std::int64_t f) const;
  // Only the picture (for readers that look far ahead).
  Picture picture_at(std::int64_t f) const;
  std::optional<ScenePicture> scene_at(std::int64_t f) const;
  std::vector<Title> titles_at(std::int64_t f) const;
  std::vector<PluginBand> bands_at(std::int64_t f) const;

  // The frames where the picture can change: 0 and every start and end of a clip on a picture
  // track, ascending, below `end`.
  std::vector<std::int64_t> picture_changes(std::int64_t end) const;

  std::span<const model::Track> tracks() const { return tracks_; }
  std::span<const model::Clip> clips() const { return clips_; }
  model::FrameRate rate() const { return rate_; }

 private:
  // The picture and the place of its track among the picture tracks (none: no picture clip).
  std::pair<Picture, std::optional<std::size_t>> picture_and_layer(std::int64_t f, std::size_t from_layer = 0) const;
  // The mix of `shown`, the clip of picture layer `layer` at f.
  std::optional<Mix> mix_of(const model::Clip& shown, std::size_t layer, std::int64_t f) const;
  const model::Clip* clip_by_id(const ov_core::ids::ClipId& id) const;
  const model::Track* track_of(const model::Clip& clip) const;
  std::optional<std::size_t> layer_of(const model::Clip& clip) const;

  std::span<const model::Track> tracks_;
  std::span<const model::Clip> clips_;
  MediaKindOf kind_of_;
  std::span<const model::Transition> transitions_;
  model::FrameRate rate_;
  FileRateOf file_rate_;
  std::vector<const model::Track*> picture_tracks_;  // upper first
  // Per picture track, the indices into clips_ of its clips that may give a picture, in clip
  // order.
  std::vector<std::vector<std::size_t>> layer_clips_;
};

}  // namespace ov_engine::cut

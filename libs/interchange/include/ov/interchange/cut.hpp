#pragma once
// A timeline as the interchange formats see it: its rate and size, its tracks with their clips,
// gaps left as empty stretches, transitions between adjacent clips, and its markers, with every
// frame counted at the timeline's rate and every medium named by its file.
//
// Export gathers one from the project's records (`gather_cut`), each writer writes one, each
// reader gives one back, and import turns one into the commands that make it in a project
// (import_plan.hpp). Nothing here touches a file or the project.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ov/core/json.hpp"
#include "ov/core/model/records.hpp"

namespace ov_interchange {

namespace model = ov_core::model;
using ov_core::json::Value;

// One file the cut plays.
struct CutMedia {
  // Export: the file's absolute path. Import: the reference exactly as the file wrote it (a
  // path or a file: URL), resolved later against the file's folder or its bundle.
  std::string path;
  model::MediaKind kind = model::MediaKind::Video;
  // The file's own frame rate and its length in those frames; none and -1 when not known.
  std::optional<model::FrameRate> rate;
  int64_t frames = -1;
  bool has_audio = false;
  // How many sound channels the file holds (2 for a stereo file); 0 when not known.
  uint32_t channels = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  // An EDL names a source by its reel and clip name (and a file only in a comment, if at all):
  // kept for matching it to a bin item, which it then plays (its id) instead of a file.
  std::string reel;
  std::string clip_name;
  std::optional<std::string> bin_item;

  friend bool operator==(const CutMedia&, const CutMedia&) = default;
};

struct CutClip {
  std::string name;
  // The medium it plays (an index into Cut::media); none for titles and the other sources,
  // which `source` then holds.
  std::optional<size_t> media;
  model::ClipSource source = model::clip_source::Title{};
  int64_t start = 0;      // timeline frames
  int64_t duration = 0;   // timeline frames
  int64_t source_in = 0;  // source frames, counted at the timeline's rate
  double speed = 1.0;     // 0 holds one frame
  std::optional<Value> grade;
  double gain_db = 0.0;
  int64_t fade_in = 0;
  int64_t fade_out = 0;
  std::optional<Value> effect;  // a plug-in band's parameters and key
  bool enabled = true;          // switched off: kept in its place, neither seen nor heard
  double pan = 0.0;             // -100 left .. +100 right
  model::SoundChannels channels = model::SoundChannels::Auto;
  int64_t channel = 0;          // from 1, with SoundChannels::One

  friend bool operator==(const CutClip&, const CutClip&) = default;
};

// A transition at the cut between two clips of one track, the incoming one starting where the
// outgoing one ends.
struct CutTransition {
  size_t from = 0;  // index of the outgoing clip in the track's clips
  size_t to = 0;    // index of the incoming clip
  std::string kind = "cross_dissolve";
  std::string alignment = "center";  // "center", "start_at_cut", "end_at_cut"
  int64_t duration = 0;              // frames

  friend bool operator==(const CutTransition&, const CutTransition&) = default;
};

struct CutTrack {
  std::string name;
  model::TrackKind kind = model::TrackKind::Video;
  bool muted = false;
  bool sync_lock = true;
  bool locked = false;
  bool solo = false;
  double gain_db = 0.0;
  double pan = 0.0;
  std::vector<CutClip> clips;  // by start frame; clips may overlap (a hold laid over its shot)
  std::vector<CutTransition> transitions;

  friend bool operator==(const CutTrack&, const CutTrack&) = default;
};

struct CutMarker {
  int64_t frame = 0;
  std::string label;
  std::string color = std::string(model::kDefaultMarkerColor);

  friend bool operator==(const CutMarker&, const CutMarker&) = default;
};

// The furthest frame a cut read from a file may reach: over a thousand years at 24 fps, and
// far enough from the 64-bit limit that sums of starts and lengths never overflow.
inline constexpr int64_t kMaxFrame = int64_t{1} << 40;

struct Cut {
  std::string name;
  model::FrameRate rate{24};
  uint32_t width = 1920;
  uint32_t height = 1080;
  std::vector<CutMedia> media;
  std::vector<CutTrack> tracks;  // by order: the first is the upper picture track
  std::vector<CutMarker> markers;
  std::optional<int64_t> mark_in;
  std::optional<int64_t> mark_out;

  // The frame after the last clip's end (0 for an empty cut).
  int64_t end_frame() const;

  friend bool operator==(const Cut&, const Cut&) = default;
};

// What the project holds of one timeline, read under the engine lock.
struct TimelineRecords {
  model::Timeline timeline;
  std::vector<model::Track> tracks;  // by order_index
  std::vector<model::Clip> clips;    // by start frame
  std::vector<model::Marker> markers;
  std::vector<model::Transition> transitions;
  std::vector<model::MediaItem> media;  // the bin items the clips play
};

// What is known of a bin item's file: its absolute path and what a probe found (no rate when
// the file could not be probed or states none).
struct MediaFile {
  std::string path;
  std::optional<model::FrameRate> rate;
  int64_t frames = -1;
  bool has_audio = false;
  uint32_t channels = 0;  // sound channels; 0 when not known
  uint32_t width = 0;
  uint32_t height = 0;
};

// The cut of a timeline's records. `file_of` gives each bin item's file (none: the clip keeps
// its place as a clip of a missing medium, written with the item's id as its path).
Cut gather_cut(const TimelineRecords& records,
               const std::function<std::optional<MediaFile>(const model::MediaItem&)>& file_of);

// The kind of bin item a file is, told by its extension: image, audio or video.
model::MediaKind media_kind_for_path(std::string_view path);

}  // namespace ov_interchange

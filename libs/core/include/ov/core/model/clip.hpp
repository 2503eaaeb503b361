#pragma once
// Clips: one span of one track, and what it plays (its source).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ov/core/ids.hpp"
#include "ov/core/json.hpp"
#include "ov/core/model/actor.hpp"
#include "ov/core/model/finite.hpp"

namespace ov_core::model {

namespace clip_source {

// A media item of the bin.
struct Media {
  ids::MediaId media_id;
  friend bool operator==(const Media&, const Media&) = default;
  static constexpr std::string_view json_tag = "media";
  static constexpr std::string_view json_name = "Media";
  static auto json_fields() { return std::tuple{json::field("media_id", &Media::media_id)}; }
};

// A node of the story and VFX graph.
struct GraphNode {
  ids::NodeId node_id;
  friend bool operator==(const GraphNode&, const GraphNode&) = default;
  static constexpr std::string_view json_tag = "graph_node";
  static constexpr std::string_view json_name = "GraphNode";
  static auto json_fields() { return std::tuple{json::field("node_id", &GraphNode::node_id)}; }
};

// A 3D previs scene seen through one of its cameras.
struct ThreeDScene {
  std::string scene_name;
  std::string camera_name;
  friend bool operator==(const ThreeDScene&, const ThreeDScene&) = default;
  static constexpr std::string_view json_tag = "three_d_scene";
  static constexpr std::string_view json_name = "ThreeDScene";
  static auto json_fields() {
    return std::tuple{json::field("scene_name", &ThreeDScene::scene_name),
                      json::field("camera_name", &ThreeDScene::camera_name)};
  }
};

// A title text. Texts beginning "plugin:" or "sfx:" mean something to the media side;
// here every text is alike, the empty one included.
struct Title {
  std::string text;
  friend bool operator==(const Title&, const Title&) = default;
  static constexpr std::string_view json_tag = "title";
  static constexpr std::string_view json_name = "Title";
  static auto json_fields() { return std::tuple{json::field("text", &Title::text)}; }
};

}  // namespace clip_source

// Which of a file's channels a clip plays. `Auto`: as the file holds them (mono in the centre,
// stereo as it is, 5.1 folded to stereo, any other layout its first pair); `FirstPair`: its
// first two channels as left and right; `Fold51`: a 5.1 file folded to stereo (ITU-R BS.775);
// `One`: the clip's `channel` alone, as mono.
enum class SoundChannels : uint8_t { Auto, FirstPair, Fold51, One };

// What a clip plays; JSON: one flat object tagged by "source_kind".
using ClipSource = std::variant<clip_source::Media, clip_source::GraphNode, clip_source::ThreeDScene, clip_source::Title>;

struct Clip {
  ids::ClipId id;
  ids::TrackId track_id;
  std::string name;
  ClipSource source;
  int64_t start_frame = 0;      // first timeline frame covered
  int64_t duration_frames = 0;  // frames covered: [start_frame, start_frame + duration_frames)
  int64_t source_in_frame = 0;  // source frame at which the clip starts playing
  double speed = 1.0;           // 1.0 normal speed, 0 holds one frame
  std::optional<json::Value> grade_json;  // absent: no grade
  Actor created_by;
  // The clip's level in dB, kClipGainMinDb (silent) to kClipGainMaxDb.
  double gain_db = 0.0;
  // Frames over which the clip comes up from silence (black, or what lies below) at its start
  // and goes down at its end; each within the clip's length.
  int64_t fade_in_frames = 0;
  int64_t fade_out_frames = 0;
  // What a plug-in band shows: its parameter values and its key (see ClipEffect); absent: the
  // plug-in's defaults and no key.
  std::optional<json::Value> effect_json;
  // Switched off, the clip stays on its track but is neither seen nor heard, in the preview or
  // any export.
  bool enabled = true;
  // Where the clip sits between the speakers, kPanLeft (left) to kPanRight (right); 0 centre.
  double pan = 0.0;
  // Which of its file's channels it plays; `channel` (from 1) is the one `One` plays.
  SoundChannels channels = SoundChannels::Auto;
  int64_t channel = 0;

  friend bool operator==(const Clip&, const Clip&) = default;

  static constexpr std::string_view json_name = "Clip";
  static auto json_fields() {
    using json::field;
    return std::tuple{field("id", &Clip::id),
                      field("track_id", &Clip::track_id),
                      field("name", &Clip::name),
                      field("source", &Clip::source),
                      field("start_frame", &Clip::start_frame),
                      field("duration_frames", &Clip::duration_frames),
                      field("source_in_frame", &Clip::source_in_frame),
                      field("speed", &Clip::speed),
                      field("grade_json", &Clip::grade_json),
                      field("created_by", &Clip::created_by),
                      // Clips of older projects, packages and history entries read as 0 dB, no fades.
                      json::field_default("gain_db", &Clip::gain_db, [] { return 0.0; }),
                      json::field_default("fade_in_frames", &Clip::fade_in_frames, [] { return int64_t{0}; }),
                      json::field_default("fade_out_frames", &Clip::fade_out_frames, [] { return int64_t{0}; }),
                      // Only bands keep one: other clips read and write as before.
                      // Left out when absent, and absent in the records of older projects.
                      json::Field<Clip, std::optional<json::Value>>{
                          "effect_json", &Clip::effect_json, true,
                          +[] { return std::optional<json::Value>{}; }},
                      // Clips of older projects, packages and history entries read as enabled.
                      json::field_default("enabled", &Clip::enabled, [] { return true; }),
                      // Clips of older projects sit in the centre and play their file's channels.
                      json::field_default("pan", &Clip::pan, [] { return 0.0; }),
                      json::field_default("channels", &Clip::channels, [] { return SoundChannels::Auto; }),
                      json::field_default("channel", &Clip::channel, [] { return int64_t{0}; })};
  }
};

// Which end of a clip an edit point is.
enum class ClipEdge { Start, End };

// The range of a clip's gain; the lowest value is silence.
inline constexpr double kClipGainMinDb = -60.0;
inline constexpr double kClipGainMaxDb = 24.0;

// The range of a clip's or a track's pan.
inline constexpr double kPanLeft = -100.0;
inline constexpr double kPanRight = 100.0;

// A gain in dB as a factor on the samples: 10^(dB / 20), and 0 at kClipGainMinDb or below.
double gain_factor(double gain_db);

// A clip that holds one frame: its speed is 0, or not a number above 0 (negative, NaN), which
// the records may hold although no command writes it. The one test of a hold everywhere (the
// media engine's cut::is_hold is this one).
constexpr bool is_hold(double speed) { return !(speed > 0.0); }
inline bool is_hold(const Clip& clip) { return is_hold(clip.speed); }

// How many source frames `timeline_frames` frames of the clip advance its source: the frames
// x speed, rounded down (a frame of the timeline is a source frame x speed), saturating; 0 for
// a hold (a speed of 0, or one that is not a number above 0). Negative counts go back.
int64_t source_advance(const Clip& clip, int64_t timeline_frames);

// `speed`, `gain_db` and `pan` must be finite (a non-finite number is written null and the clip no
// longer reads).
CoreResult<void> check_finite(const Clip& clip);

// Whether the clip plays at timeline `frame`: start <= frame < start + duration, exact for
// every value (no overflow near the ends of the range); an empty or negative length covers none.
bool covers(const Clip& clip, int64_t frame);

// A title clip's opacity at timeline `frame`: ten frames of fade-in and ten of fade-out, 0 on
// its first and last frames (so a one-frame title is never seen). The viewer and the cut
// export both burn titles in with it.
float title_opacity(const Clip& clip, int64_t frame);

}  // namespace ov_core::model

template <>
struct ov_core::json::EnumNames<ov_core::model::ClipEdge> {
  static constexpr std::string_view name = "ClipEdge";
  static constexpr std::array<std::string_view, 2> names{"start", "end"};
};

template <>
struct ov_core::json::TaggedEnum<ov_core::model::ClipSource> {
  static constexpr std::string_view name = "ClipSource";
  static constexpr std::string_view tag = "source_kind";
};

template <>
struct ov_core::json::EnumNames<ov_core::model::SoundChannels> {
  static constexpr std::string_view name = "SoundChannels";
  static constexpr std::array<std::string_view, 4> names{"auto", "first_pair", "fold_5_1", "one"};
};

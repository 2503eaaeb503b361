#pragma once
// Clips: one span of one track, and what it plays (its source).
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
                      field("created_by", &Clip::created_by)};
  }
};

// `speed` must be finite (a non-finite speed is written null and the clip no longer reads).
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
struct ov_core::json::TaggedEnum<ov_core::model::ClipSource> {
  static constexpr std::string_view name = "ClipSource";
  static constexpr std::string_view tag = "source_kind";
};

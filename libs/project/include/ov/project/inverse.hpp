#pragma once
// Inverse actions: the self-contained undo record kept with each undoable history entry,
// JSON tagged by "inverse".
#include <string_view>
#include <variant>

#include "ov/core/json.hpp"
#include "ov/core/model/records.hpp"

namespace ov_core::commands {

namespace inv {

#define OV_INVERSE(Type, tag_text)                       \
  static constexpr std::string_view json_tag = tag_text; \
  static constexpr std::string_view json_name = #Type;   \
  friend bool operator==(const Type&, const Type&) = default;

#define OV_DELETE_INVERSE(Type, tag_text, IdType)                                       \
  struct Type {                                                                         \
    IdType id;                                                                          \
    OV_INVERSE(Type, tag_text)                                                          \
    static auto json_fields() { return std::tuple{json::field("id", &Type::id)}; }      \
  };

OV_DELETE_INVERSE(DeleteTimeline, "delete_timeline", ids::TimelineId)
OV_DELETE_INVERSE(DeleteTrack, "delete_track", ids::TrackId)

struct SetTrackMuted {
  ids::TrackId track_id;
  bool muted = false;
  OV_INVERSE(SetTrackMuted, "set_track_muted")
  static auto json_fields() {
    return std::tuple{json::field("track_id", &SetTrackMuted::track_id), json::field("muted", &SetTrackMuted::muted)};
  }
};

OV_DELETE_INVERSE(DeleteClip, "delete_clip", ids::ClipId)

struct RestoreClip {
  model::Clip clip;
  OV_INVERSE(RestoreClip, "restore_clip")
  static auto json_fields() { return std::tuple{json::field("clip", &RestoreClip::clip)}; }
};

struct RestoreSplitClip {
  model::Clip original;
  ids::ClipId right_id;
  OV_INVERSE(RestoreSplitClip, "restore_split_clip")
  static auto json_fields() {
    return std::tuple{json::field("original", &RestoreSplitClip::original),
                      json::field("right_id", &RestoreSplitClip::right_id)};
  }
};

OV_DELETE_INVERSE(DeleteMarker, "delete_marker", ids::MarkerId)
OV_DELETE_INVERSE(DeleteContainer, "delete_container", ids::ContainerId)
OV_DELETE_INVERSE(DeleteNode, "delete_node", ids::NodeId)
OV_DELETE_INVERSE(DeleteEdge, "delete_edge", ids::EdgeId)
OV_DELETE_INVERSE(DeleteMedia, "delete_media", ids::MediaId)

struct RestoreMediaRating {
  ids::MediaId id;
  model::CurationRating rating = model::CurationRating::None;
  bool unseen = false;
  OV_INVERSE(RestoreMediaRating, "restore_media_rating")
  static auto json_fields() {
    return std::tuple{json::field("id", &RestoreMediaRating::id), json::field("rating", &RestoreMediaRating::rating),
                      json::field("unseen", &RestoreMediaRating::unseen)};
  }
};

OV_DELETE_INVERSE(DeleteReviewNote, "delete_review_note", ids::ReviewNoteId)

struct RestoreProjectMeta {
  model::ProjectMeta meta;
  OV_INVERSE(RestoreProjectMeta, "restore_project_meta")
  static auto json_fields() { return std::tuple{json::field("meta", &RestoreProjectMeta::meta)}; }
};

struct NoOp {
  OV_INVERSE(NoOp, "no_op")
  static auto json_fields() { return std::tuple{}; }
};

#undef OV_DELETE_INVERSE
#undef OV_INVERSE

}  // namespace inv

using InverseAction =
    std::variant<inv::DeleteTimeline, inv::DeleteTrack, inv::SetTrackMuted, inv::DeleteClip, inv::RestoreClip,
                 inv::RestoreSplitClip, inv::DeleteMarker, inv::DeleteContainer, inv::DeleteNode, inv::DeleteEdge,
                 inv::DeleteMedia, inv::RestoreMediaRating, inv::DeleteReviewNote, inv::RestoreProjectMeta, inv::NoOp>;

json::Value serialize_inverse(const InverseAction& a);
json::Result<InverseAction> deserialize_inverse(const json::Value& v);

}  // namespace ov_core::commands

template <>
struct ov_core::json::TaggedEnum<ov_core::commands::InverseAction> {
  static constexpr std::string_view name = "InverseAction";
  static constexpr std::string_view tag = "inverse";
};

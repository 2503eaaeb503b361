#pragma once
// Inverse actions: the self-contained undo record kept with each undoable history entry,
// JSON tagged by "inverse".
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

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

// The track's flags and level as they were (muted, sync lock, lock, gain, solo).
struct RestoreTrack {
  model::Track track;
  OV_INVERSE(RestoreTrack, "restore_track")
  static auto json_fields() { return std::tuple{json::field("track", &RestoreTrack::track)}; }
};

struct RestoreTimelineMarks {
  ids::TimelineId timeline_id;
  std::optional<int64_t> mark_in;
  std::optional<int64_t> mark_out;
  OV_INVERSE(RestoreTimelineMarks, "restore_timeline_marks")
  static auto json_fields() {
    return std::tuple{json::field("timeline_id", &RestoreTimelineMarks::timeline_id),
                      json::field("mark_in", &RestoreTimelineMarks::mark_in),
                      json::field("mark_out", &RestoreTimelineMarks::mark_out)};
  }
};

OV_DELETE_INVERSE(DeleteTransition, "delete_transition", ids::TransitionId)

// The transition as it was: put back when gone, else written over.
struct RestoreTransition {
  model::Transition transition;
  OV_INVERSE(RestoreTransition, "restore_transition")
  static auto json_fields() { return std::tuple{json::field("transition", &RestoreTransition::transition)}; }
};

// Where a clip started, or a marker stood, before an edit moved it.
struct ClipStart {
  ids::ClipId id;
  int64_t start_frame = 0;
  friend bool operator==(const ClipStart&, const ClipStart&) = default;
  static constexpr std::string_view json_name = "ClipStart";
  static auto json_fields() {
    return std::tuple{json::field("id", &ClipStart::id), json::field("start_frame", &ClipStart::start_frame)};
  }
};
struct MarkerFrame {
  ids::MarkerId id;
  int64_t frame = 0;
  friend bool operator==(const MarkerFrame&, const MarkerFrame&) = default;
  static constexpr std::string_view json_name = "MarkerFrame";
  static auto json_fields() {
    return std::tuple{json::field("id", &MarkerFrame::id), json::field("frame", &MarkerFrame::frame)};
  }
};

// The clips of a track that start at or after a frame, moved by a number of frames together
// (a ripple's move of everything after its point), as one statement moves them.
struct ClipShift {
  ids::TrackId track_id;
  int64_t from_frame = 0;
  int64_t frames = 0;
  friend bool operator==(const ClipShift&, const ClipShift&) = default;
  static constexpr std::string_view json_name = "ClipShift";
  static auto json_fields() {
    return std::tuple{json::field("track_id", &ClipShift::track_id), json::field("from_frame", &ClipShift::from_frame),
                      json::field("frames", &ClipShift::frames)};
  }
};

// The markers of a timeline at or after a frame, moved together, as one statement moves them.
struct MarkerShift {
  ids::TimelineId timeline_id;
  int64_t from_frame = 0;
  int64_t frames = 0;
  friend bool operator==(const MarkerShift&, const MarkerShift&) = default;
  static constexpr std::string_view json_name = "MarkerShift";
  static auto json_fields() {
    return std::tuple{json::field("timeline_id", &MarkerShift::timeline_id),
                      json::field("from_frame", &MarkerShift::from_frame), json::field("frames", &MarkerShift::frames)};
  }
};

// Everything an edit of several records changed, as it was: the clips it changed or removed
// (whole), the shifts that take back its ripples' moves of clips and markers (in the order they
// are made), where the other clips it moved started, the clips it made (in the order it made
// them, which a redo makes them again in), the markers the shifts do not bring back, and the
// transitions it changed or removed and made. Taken
// back in reverse: what was made goes, the shifts run, then the rest is put back.
struct RestoreEdit {
  std::vector<model::Clip> clips;
  std::vector<ClipStart> clip_starts;
  std::vector<ids::ClipId> added_clip_ids;
  std::vector<MarkerFrame> markers;
  std::vector<model::Transition> transitions;
  std::vector<ids::TransitionId> added_transition_ids;
  // Left out when the edit rippled nothing (and in entries written before edits kept shifts).
  std::optional<std::vector<ClipShift>> clip_shifts;
  std::optional<std::vector<MarkerShift>> marker_shifts;
  OV_INVERSE(RestoreEdit, "restore_edit")
  static auto json_fields() {
    return std::tuple{json::field("clips", &RestoreEdit::clips),
                      json::field("clip_starts", &RestoreEdit::clip_starts),
                      json::field("added_clip_ids", &RestoreEdit::added_clip_ids),
                      json::field("markers", &RestoreEdit::markers),
                      json::field("transitions", &RestoreEdit::transitions),
                      json::field("added_transition_ids", &RestoreEdit::added_transition_ids),
                      json::field_omit_absent("clip_shifts", &RestoreEdit::clip_shifts),
                      json::field_omit_absent("marker_shifts", &RestoreEdit::marker_shifts)};
  }
};

#undef OV_DELETE_INVERSE
#undef OV_INVERSE

}  // namespace inv

using InverseAction =
    std::variant<inv::DeleteTimeline, inv::DeleteTrack, inv::SetTrackMuted, inv::DeleteClip, inv::RestoreClip,
                 inv::RestoreSplitClip, inv::DeleteMarker, inv::DeleteContainer, inv::DeleteNode, inv::DeleteEdge,
                 inv::DeleteMedia, inv::RestoreMediaRating, inv::DeleteReviewNote, inv::RestoreProjectMeta, inv::NoOp,
                 inv::RestoreTrack, inv::RestoreTimelineMarks, inv::DeleteTransition, inv::RestoreTransition,
                 inv::RestoreEdit>;

json::Value serialize_inverse(const InverseAction& a);
json::Result<InverseAction> deserialize_inverse(const json::Value& v);

}  // namespace ov_core::commands

template <>
struct ov_core::json::TaggedEnum<ov_core::commands::InverseAction> {
  static constexpr std::string_view name = "InverseAction";
  static constexpr std::string_view tag = "inverse";
};

/*
 * Declares each command as a plain struct in cmd and joins the structs in the variant Command. A
 * struct carries out nothing itself: json_fields pairs its members with JSON keys, and OV_COMMAND
 * gives it a tag, a type name and equality. serialize_command and deserialize_command take a
 * Command to and from JSON; the specialisations at the end supply the key that holds the tag and
 * the form of BudgetChange. A JSON default is stated twice, as a member initialiser and in
 * json_fields, and the two must agree. A new command needs its struct and a place at the end of
 * Command, so that earlier alternatives keep their index.
 */
#pragma once
// The command vocabulary: the ways a person or an agent changes a project, their JSON form
// tagged by "command", and their names. The first 23 are the original vocabulary; the levels,
// transitions, marks and editing operations follow them, so that every earlier command keeps
// its place and form.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ov/core/json.hpp"
#include "ov/core/model/records.hpp"

namespace ov_core::commands {

using json::field;
using json::field_default;

// Defaults of absent command fields.
inline std::string default_out_port() { return "out"; }
// Inline, because a header included by several sources would otherwise define these functions more
// than once. The member initialisers and the json_fields defaults call the same functions, so a
// changed default reaches both the commands built in C++ and those read from JSON.
inline std::string default_in_port() { return "in"; }
inline std::string default_marker_color() { return "#4a9eff"; }

// The budget change of `set_project_settings`: no change, a new budget, or removal.
// JSON: a number is a new budget; null and absence mean no change; removal is written null.
struct BudgetChange {
  // Three states, where an optional number would offer only two. The JSON reader yields NoChange
  // or Set, so Remove comes from C++ code.
  enum class Kind { NoChange, Set, Remove };
  Kind kind = Kind::NoChange;
  // Has a meaning only when kind is Set. The other two states keep it at 0.0, because equality
  // compares it whatever the kind.
  double value = 0.0;

  // The empty braces take the member initialisers, so a BudgetChange that nobody touched already
  // means no change.
  static BudgetChange no_change() { return {}; }
  // Zero is a budget like any other number: set(0.0) differs from both no_change() and remove(),
  // although all three hold the value 0.0.
  static BudgetChange set(double v) { return {Kind::Set, v}; }
  static BudgetChange remove() { return {Kind::Remove, 0.0}; }
  friend bool operator==(const BudgetChange&, const BudgetChange&) = default;
};

namespace cmd {

// Used inside the struct it names. #Type turns the struct's name into text, so json_name follows a
// renamed struct while json_tag, the name used in JSON, stays as written. The defaulted equality
// compares the data members in order and needs an equality for each of their types. Static members
// and a friend leave the struct an aggregate, so it can still be built with braces. The last line
// brings its own semicolon, so uses have none.
#define OV_COMMAND(Type, tag_text)                              \
  static constexpr std::string_view json_tag = tag_text;        \
  static constexpr std::string_view json_name = #Type;          \
  friend bool operator==(const Type&, const Type&) = default;

// The first alternative of Command, and therefore what a default-constructed Command holds.
struct CreateTimeline {
  std::string name;
  // The frame rate is a fraction, which keeps rates exact that a decimal would round: 24 over 1 is
  // 24 frames a second, and 30000 over 1001 is about 29.97.
  uint32_t fps_num = 24;
  uint32_t fps_den = 1;
  uint32_t width = 1920;
  uint32_t height = 1080;
  OV_COMMAND(CreateTimeline, "create_timeline")
  static auto json_fields() {
    // Each entry ties a JSON key to a pointer to member, so one list serves both reading and
    // writing. The lambdas repeat the initialisers above: JSON that gives only a name becomes 1920
    // by 1080 at 24 over 1, equal to CreateTimeline with just its name set. Changing one side
    // alone would make the two differ.
    return std::tuple{field("name", &CreateTimeline::name),
                      field_default("fps_num", &CreateTimeline::fps_num, [] { return uint32_t{24}; }),
                      field_default("fps_den", &CreateTimeline::fps_den, [] { return uint32_t{1}; }),
                      field_default("width", &CreateTimeline::width, [] { return uint32_t{1920}; }),
                      field_default("height", &CreateTimeline::height, [] { return uint32_t{1080}; })};
  }
};

struct AddTrack {
  ids::TimelineId timeline_id;
  std::string name;
  // Video is the value for C++ code that leaves kind alone; json_fields declares no default for
  // it, unlike order_index.
  model::TrackKind kind = model::TrackKind::Video;
  int32_t order_index = 0;
  OV_COMMAND(AddTrack, "add_track")
  static auto json_fields() {
    return std::tuple{field("timeline_id", &AddTrack::timeline_id), field("name", &AddTrack::name),
                      field("kind", &AddTrack::kind),
                      field_default("order_index", &AddTrack::order_index, [] { return int32_t{0}; })};
  }
};

struct SetTrackMuted {
  ids::TrackId track_id;
  bool muted = false;
  OV_COMMAND(SetTrackMuted, "set_track_muted")
  static auto json_fields() {
    return std::tuple{field("track_id", &SetTrackMuted::track_id), field("muted", &SetTrackMuted::muted)};
  }
};

struct AddClip {
  ids::TrackId track_id;
  std::string name;
  model::ClipSource source;
  int64_t start_frame = 0;
  // This and source_in_frame fall back to 0 and speed to 1.0 when JSON leaves them out.
  // start_frame has no such default in json_fields, although its initialiser is 0 as well.
  int64_t duration_frames = 0;
  int64_t source_in_frame = 0;
  double speed = 1.0;
  OV_COMMAND(AddClip, "add_clip")
  static auto json_fields() {
    return std::tuple{field("track_id", &AddClip::track_id),
                      field("name", &AddClip::name),
                      field("source", &AddClip::source),
                      field("start_frame", &AddClip::start_frame),
                      field_default("duration_frames", &AddClip::duration_frames, [] { return int64_t{0}; }),
                      field_default("source_in_frame", &AddClip::source_in_frame, [] { return int64_t{0}; }),
                      field_default("speed", &AddClip::speed, [] { return 1.0; })};
  }
};

struct MoveClip {
  ids::ClipId clip_id;
  // The new start itself, not a distance from the old one; MoveClips is the command that takes a
  // distance.
  int64_t new_start_frame = 0;
  OV_COMMAND(MoveClip, "move_clip")
  static auto json_fields() {
    return std::tuple{field("clip_id", &MoveClip::clip_id), field("new_start_frame", &MoveClip::new_start_frame)};
  }
};

struct TrimClip {
  ids::ClipId clip_id;
  int64_t new_duration_frames = 0;
  // Optional because 0 is a frame number in its own right: an empty value says that no new source
  // start was given, which a plain 0 could not tell apart from the first frame.
  std::optional<int64_t> new_source_in_frame;
  OV_COMMAND(TrimClip, "trim_clip")
  static auto json_fields() {
    return std::tuple{field("clip_id", &TrimClip::clip_id),
                      field("new_duration_frames", &TrimClip::new_duration_frames),
                      field("new_source_in_frame", &TrimClip::new_source_in_frame)};
  }
};

struct SplitClip {
  ids::ClipId clip_id;
  // at_frame and the clip's id are all that the command carries. It has no field for the id of a
  // second clip, so a caller can't choose one here.
  int64_t at_frame = 0;
  OV_COMMAND(SplitClip, "split_clip")
  static auto json_fields() {
    return std::tuple{field("clip_id", &SplitClip::clip_id), field("at_frame", &SplitClip::at_frame)};
  }
};

struct DeleteClip {
  ids::ClipId clip_id;
  OV_COMMAND(DeleteClip, "delete_clip")
  static auto json_fields() { return std::tuple{field("clip_id", &DeleteClip::clip_id)}; }
};

struct SetClipSpeed {
  ids::ClipId clip_id;
  double speed = 1.0;
  OV_COMMAND(SetClipSpeed, "set_clip_speed")
  static auto json_fields() {
    return std::tuple{field("clip_id", &SetClipSpeed::clip_id), field("speed", &SetClipSpeed::speed)};
  }
};

struct FreezeFrame {
  ids::ClipId clip_id;
  int64_t at_frame = 0;
  // A length in frames, whereas at_frame is a position; both are int64_t, so swapped arguments in
  // a braced initialiser would compile without complaint.
  int64_t hold_frames = 0;
  OV_COMMAND(FreezeFrame, "freeze_frame")
  static auto json_fields() {
    return std::tuple{field("clip_id", &FreezeFrame::clip_id), field("at_frame", &FreezeFrame::at_frame),
                      field("hold_frames", &FreezeFrame::hold_frames)};
  }
};

struct SetClipGrade {
  ids::ClipId clip_id;
  // Kept as a raw JSON value, so this header puts no demand on its inner form, and a change to
  // that form needs no change here.
  json::Value grade_json;
  OV_COMMAND(SetClipGrade, "set_clip_grade")
  static auto json_fields() {
    return std::tuple{field("clip_id", &SetClipGrade::clip_id), field("grade_json", &SetClipGrade::grade_json)};
  }
};

// Switches a clip on or off: off, it keeps its place but is neither seen nor heard.
struct SetClipEnabled {
  // Declared beside the other clip settings, but near the end of Command, at index 46 counted from
  // zero. The order of the structs in cmd has no effect on the index; the order in the variant
  // does.
  ids::ClipId clip_id;
  bool enabled = true;
  OV_COMMAND(SetClipEnabled, "set_clip_enabled")
  static auto json_fields() {
    return std::tuple{field("clip_id", &SetClipEnabled::clip_id), field("enabled", &SetClipEnabled::enabled)};
  }
};

// What a plug-in band shows: its parameter values and its key (model::ClipEffect's form); null
// goes back to the plug-in's defaults and no key.
struct SetClipEffect {
  // Like SetClipEnabled, this struct stands among the early ones while its place in Command is
  // late, at index 45. Moving it up in the variant to match would shift the index of every
  // alternative after its new place.
  ids::ClipId clip_id;
  json::Value effect_json;
  OV_COMMAND(SetClipEffect, "set_clip_effect")
  static auto json_fields() {
    return std::tuple{field("clip_id", &SetClipEffect::clip_id), field("effect_json", &SetClipEffect::effect_json)};
  }
};

struct AddMarker {
  ids::TimelineId timeline_id;
  int64_t frame = 0;
  std::string label;
  // Both this initialiser and the lambda in json_fields call default_marker_color, so a marker
  // sent without a colour equals one built in C++ without one.
  std::string color = default_marker_color();
  OV_COMMAND(AddMarker, "add_marker")
  static auto json_fields() {
    return std::tuple{field("timeline_id", &AddMarker::timeline_id), field("frame", &AddMarker::frame),
                      field("label", &AddMarker::label),
                      field_default("color", &AddMarker::color, [] { return default_marker_color(); })};
  }
};

struct CreateContainer {
  std::string name;
  model::ContainerKind kind = model::ContainerKind::Free;
  // Optional, since a container need not name a parent; recipe_id may be left empty in the same
  // way.
  std::optional<ids::ContainerId> parent_id;
  std::optional<std::string> recipe_id;
  OV_COMMAND(CreateContainer, "create_container")
  static auto json_fields() {
    return std::tuple{field("name", &CreateContainer::name), field("kind", &CreateContainer::kind),
                      field("parent_id", &CreateContainer::parent_id),
                      field("recipe_id", &CreateContainer::recipe_id)};
  }
};

struct AddNode {
  std::optional<ids::ContainerId> container_id;
  std::string name;
  model::NodeKind kind;
  // Starts as an empty object, and json_fields gives the same for an absent key. A node sent
  // without params therefore equals one sent with an empty object.
  json::Value params = json::Value::object();
  std::optional<model::Provenance> provenance;
  OV_COMMAND(AddNode, "add_node")
  static auto json_fields() {
    return std::tuple{field("container_id", &AddNode::container_id), field("name", &AddNode::name),
                      field("kind", &AddNode::kind),
                      field_default("params", &AddNode::params, [] { return json::Value::object(); }),
                      field("provenance", &AddNode::provenance)};
  }
};

struct ConnectNodes {
  ids::NodeId from_node;
  // The ports have defaults but the nodes don't: JSON that names only from_node and to_node joins
  // the port "out" of the first to the port "in" of the second.
  std::string from_port = default_out_port();
  ids::NodeId to_node;
  std::string to_port = default_in_port();
  OV_COMMAND(ConnectNodes, "connect_nodes")
  static auto json_fields() {
    return std::tuple{field("from_node", &ConnectNodes::from_node),
                      field_default("from_port", &ConnectNodes::from_port, [] { return default_out_port(); }),
                      field("to_node", &ConnectNodes::to_node),
                      field_default("to_port", &ConnectNodes::to_port, [] { return default_in_port(); })};
  }
};

struct ImportMedia {
  std::string source_path;
  model::MediaKind kind = model::MediaKind::Other;
  // The one optional part of an import; the path and the kind are plain members, with no default
  // in json_fields.
  std::optional<std::string> batch_label;
  OV_COMMAND(ImportMedia, "import_media")
  static auto json_fields() {
    return std::tuple{field("source_path", &ImportMedia::source_path), field("kind", &ImportMedia::kind),
                      field("batch_label", &ImportMedia::batch_label)};
  }
};

struct RateMedia {
  ids::MediaId media_id;
  // None is a value of the rating itself, so the command needs no optional: sending None is a
  // rating like the others, not an absent field.
  model::CurationRating rating = model::CurationRating::None;
  OV_COMMAND(RateMedia, "rate_media")
  static auto json_fields() {
    return std::tuple{field("media_id", &RateMedia::media_id), field("rating", &RateMedia::rating)};
  }
};

struct AddReviewNote {
  ids::TimelineId timeline_id;
  int64_t frame = 0;
  std::string text;
  // Optional, so a note without a model's verdict is told apart from one whose model name is an
  // empty string.
  std::optional<std::string> verdict_model;
  OV_COMMAND(AddReviewNote, "add_review_note")
  static auto json_fields() {
    return std::tuple{field("timeline_id", &AddReviewNote::timeline_id), field("frame", &AddReviewNote::frame),
                      field("text", &AddReviewNote::text), field("verdict_model", &AddReviewNote::verdict_model)};
  }
};

struct SetProjectSettings {
  std::optional<std::string> title;
  std::optional<std::string> logline;
  // A BudgetChange, not an optional number, because leaving the budget alone and removing it are
  // different requests. An absent key becomes no_change() through the default in json_fields, and
  // a null does so through the Codec at the end.
  BudgetChange budget_usd;
  // An optional bool has three states: true, false and not given. Testing it as a condition asks
  // only whether a value is present, so a given false would pass that test; read the value itself.
  std::optional<bool> review_before_sending;
  OV_COMMAND(SetProjectSettings, "set_project_settings")
  static auto json_fields() {
    return std::tuple{field("title", &SetProjectSettings::title), field("logline", &SetProjectSettings::logline),
                      field_default("budget_usd", &SetProjectSettings::budget_usd,
                                    [] { return BudgetChange::no_change(); }),
                      field("review_before_sending", &SetProjectSettings::review_before_sending)};
  }
};

struct SubmitAsyncJob {
  std::optional<ids::NodeId> node_id;
  std::string provider_id;
  std::string model_id;
  std::optional<std::string> prompt;
  // An empty object when the key is absent, as with the params of AddNode.
  json::Value inputs = json::Value::object();
  // Has no default in json_fields, unlike inputs; the 0.0 here is the starting value for C++ code.
  // Submitting leaves no history, so undo doesn't take the job back.
  double quoted_cost_usd = 0.0;
  OV_COMMAND(SubmitAsyncJob, "submit_async_job")
  static auto json_fields() {
    return std::tuple{field("node_id", &SubmitAsyncJob::node_id),
                      field("provider_id", &SubmitAsyncJob::provider_id),
                      field("model_id", &SubmitAsyncJob::model_id),
                      field("prompt", &SubmitAsyncJob::prompt),
                      field_default("inputs", &SubmitAsyncJob::inputs, [] { return json::Value::object(); }),
                      field("quoted_cost_usd", &SubmitAsyncJob::quoted_cost_usd)};
  }
};

struct ApproveJob {
  ids::JobId job_id;
  // Optional, so approving a job as it stands differs from approving it with an edited prompt that
  // happens to be empty.
  std::optional<std::string> edited_prompt;
  OV_COMMAND(ApproveJob, "approve_job")
  static auto json_fields() {
    return std::tuple{field("job_id", &ApproveJob::job_id), field("edited_prompt", &ApproveJob::edited_prompt)};
  }
};

struct CancelJob {
  ids::JobId job_id;
  OV_COMMAND(CancelJob, "cancel_job")
  static auto json_fields() { return std::tuple{field("job_id", &CancelJob::job_id)}; }
};

// Has no data of its own. The macro and json_fields must still be there, because the variant's
// JSON form needs a tag and a field list from each alternative; the empty tuple is that list with
// no entries. Two such commands are always equal.
struct SendFeedbackToAgent {
  OV_COMMAND(SendFeedbackToAgent, "send_feedback_to_agent")
  static auto json_fields() { return std::tuple{}; }
};

// ---- Levels and fades ----

struct SetClipGain {
  ids::ClipId clip_id;
  // In decibels, a logarithmic scale: 0 leaves the level unchanged, about -6 halves the amplitude
  // and about +6 doubles it. Negative values are therefore ordinary, and 0 doesn't mean silence.
  double gain_db = 0.0;
  OV_COMMAND(SetClipGain, "set_clip_gain")
  static auto json_fields() {
    return std::tuple{field("clip_id", &SetClipGain::clip_id), field("gain_db", &SetClipGain::gain_db)};
  }
};

// Absent (or null) leaves that fade as it is.
struct SetClipFades {
  ids::ClipId clip_id;
  // The two fades are independent: giving fade_in_frames as 12 and nothing else changes the
  // fade-in alone. A fade is taken away by sending 0, since an absent field keeps the old length.
  std::optional<int64_t> fade_in_frames;
  std::optional<int64_t> fade_out_frames;
  OV_COMMAND(SetClipFades, "set_clip_fades")
  static auto json_fields() {
    return std::tuple{field("clip_id", &SetClipFades::clip_id),
                      field_default("fade_in_frames", &SetClipFades::fade_in_frames, [] { return std::optional<int64_t>{}; }),
                      field_default("fade_out_frames", &SetClipFades::fade_out_frames,
                                    [] { return std::optional<int64_t>{}; })};
  }
};

struct SetTrackGain {
  ids::TrackId track_id;
  double gain_db = 0.0;
  OV_COMMAND(SetTrackGain, "set_track_gain")
  static auto json_fields() {
    return std::tuple{field("track_id", &SetTrackGain::track_id), field("gain_db", &SetTrackGain::gain_db)};
  }
};

// Where a clip sits between the speakers: -100 (left) to +100 (right), 0 the centre.
struct SetClipPan {
  ids::ClipId clip_id;
  // Uses the scale of hundreds given above, not -1 to +1, so halfway to the right is 50.
  double pan = 0.0;
  OV_COMMAND(SetClipPan, "set_clip_pan")
  static auto json_fields() { return std::tuple{field("clip_id", &SetClipPan::clip_id), field("pan", &SetClipPan::pan)}; }
};

// Which of its file's channels a clip plays; `channel` (from 1) only with "one".
struct SetClipChannels {
  ids::ClipId clip_id;
  model::SoundChannels channels = model::SoundChannels::Auto;
  // Counted from 1, so the second channel is 2, and code that indexes from zero has to subtract
  // one. It stays empty for the choices that name no single channel.
  std::optional<int64_t> channel;
  OV_COMMAND(SetClipChannels, "set_clip_channels")
  static auto json_fields() {
    return std::tuple{field("clip_id", &SetClipChannels::clip_id), field("channels", &SetClipChannels::channels),
                      field_default("channel", &SetClipChannels::channel, [] { return std::optional<int64_t>{}; })};
  }
};

struct SetTrackPan {
  ids::TrackId track_id;
  double pan = 0.0;
  OV_COMMAND(SetTrackPan, "set_track_pan")
  static auto json_fields() {
    return std::tuple{field("track_id", &SetTrackPan::track_id), field("pan", &SetTrackPan::pan)};
  }
};

struct SetTrackSolo {
  ids::TrackId track_id;
  // Carries the wanted state and not a toggle, so sending the same command twice asks for the same
  // result. The mute and lock commands work alike.
  bool solo = false;
  OV_COMMAND(SetTrackSolo, "set_track_solo")
  static auto json_fields() {
    return std::tuple{field("track_id", &SetTrackSolo::track_id), field("solo", &SetTrackSolo::solo)};
  }
};

// ---- Track flags and marks ----

struct SetTrackSyncLock {
  ids::TrackId track_id;
  // Starts as true, while the muted, solo and locked flags start as false. Turning it off takes
  // the track out of those that follow a ripple without being named.
  bool sync_lock = true;
  OV_COMMAND(SetTrackSyncLock, "set_track_sync_lock")
  static auto json_fields() {
    return std::tuple{field("track_id", &SetTrackSyncLock::track_id), field("sync_lock", &SetTrackSyncLock::sync_lock)};
  }
};

struct SetTrackLocked {
  ids::TrackId track_id;
  bool locked = false;
  OV_COMMAND(SetTrackLocked, "set_track_locked")
  static auto json_fields() {
    return std::tuple{field("track_id", &SetTrackLocked::track_id), field("locked", &SetTrackLocked::locked)};
  }
};

// Sets both marks as given: absent (or null) is no mark, so both absent clears them.
struct SetTimelineMarks {
  ids::TimelineId timeline_id;
  // Unlike the fades, an absent mark is cleared and not kept. With marks at 10 and 50, a command
  // that gives only mark_in as 20 leaves In at 20 and no Out; to move one mark, send the other
  // again.
  std::optional<int64_t> mark_in;
  std::optional<int64_t> mark_out;
  OV_COMMAND(SetTimelineMarks, "set_timeline_marks")
  static auto json_fields() {
    return std::tuple{field("timeline_id", &SetTimelineMarks::timeline_id),
                      field_default("mark_in", &SetTimelineMarks::mark_in, [] { return std::optional<int64_t>{}; }),
                      field_default("mark_out", &SetTimelineMarks::mark_out, [] { return std::optional<int64_t>{}; })};
  }
};

// ---- Transitions ----

// Absent kind: a cross dissolve on a picture track, an equal-power crossfade on a sound track.
// Absent length: one second at the timeline's rate.
struct AddTransition {
  ids::ClipId from_clip_id;
  ids::ClipId to_clip_id;
  // Kind and length are optional because their defaults depend on the track and the timeline,
  // which this struct doesn't know. On a timeline of 24 over 1, an absent length comes to 24
  // frames. The alignment depends on neither, so it has a fixed default.
  std::optional<model::TransitionKind> kind;
  std::optional<int64_t> duration_frames;
  model::TransitionAlignment alignment = model::TransitionAlignment::Center;
  OV_COMMAND(AddTransition, "add_transition")
  static auto json_fields() {
    return std::tuple{
        field("from_clip_id", &AddTransition::from_clip_id), field("to_clip_id", &AddTransition::to_clip_id),
        field_default("kind", &AddTransition::kind, [] { return std::optional<model::TransitionKind>{}; }),
        field_default("duration_frames", &AddTransition::duration_frames, [] { return std::optional<int64_t>{}; }),
        field_default("alignment", &AddTransition::alignment, [] { return model::TransitionAlignment::Center; })};
  }
};

// Absent fields stay as they are.
struct SetTransition {
  ids::TransitionId transition_id;
  std::optional<model::TransitionKind> kind;
  std::optional<int64_t> duration_frames;
  // Optional here but not in AddTransition: a default of Center would move a transition whenever
  // only its kind or length was being changed.
  std::optional<model::TransitionAlignment> alignment;
  OV_COMMAND(SetTransition, "set_transition")
  static auto json_fields() {
    return std::tuple{
        field("transition_id", &SetTransition::transition_id),
        field_default("kind", &SetTransition::kind, [] { return std::optional<model::TransitionKind>{}; }),
        field_default("duration_frames", &SetTransition::duration_frames, [] { return std::optional<int64_t>{}; }),
        field_default("alignment", &SetTransition::alignment,
                      [] { return std::optional<model::TransitionAlignment>{}; })};
  }
};

struct RemoveTransition {
  ids::TransitionId transition_id;
  OV_COMMAND(RemoveTransition, "remove_transition")
  static auto json_fields() { return std::tuple{field("transition_id", &RemoveTransition::transition_id)}; }
};

// ---- Editing operations ----
// Frames are timeline frames. `track_ids` names further tracks an operation acts on beside
// those of its clips; tracks with sync lock on follow a ripple whether named or not.

using TrackIds = std::vector<ids::TrackId>;
using ClipIds = std::vector<ids::ClipId>;

using model::ClipEdge;

struct RippleTrim {
  ids::ClipId clip_id;
  ClipEdge edge = ClipEdge::End;
  // Measured from where the edge is now. With edge End and a clip ending at frame 200, +5 moves
  // the end to 205 and -5 moves it to 195.
  int64_t delta_frames = 0;  // + moves the edit point later
  // Empty when the key is absent, which means no further tracks. The clip's own track and those
  // with sync lock on take part without being listed.
  TrackIds track_ids;
  OV_COMMAND(RippleTrim, "ripple_trim")
  static auto json_fields() {
    return std::tuple{field("clip_id", &RippleTrim::clip_id), field("edge", &RippleTrim::edge),
                      field("delta_frames", &RippleTrim::delta_frames),
                      field_default("track_ids", &RippleTrim::track_ids, [] { return TrackIds{}; })};
  }
};

// Moves the cut between the clip and the clip right after it.
struct RollEdit {
  // Names the earlier clip of the pair. The later one is found from the timeline, so the command
  // applies only where a clip follows directly.
  ids::ClipId clip_id;
  int64_t delta_frames = 0;
  OV_COMMAND(RollEdit, "roll_edit")
  static auto json_fields() {
    return std::tuple{field("clip_id", &RollEdit::clip_id), field("delta_frames", &RollEdit::delta_frames)};
  }
};

// Has the same fields as RollEdit and SlideClip, so the tag alone tells the three apart in JSON,
// and in C++ the type does. Code that handles them by their fields would mix them up.
struct SlipClip {
  ids::ClipId clip_id;
  int64_t delta_frames = 0;
  OV_COMMAND(SlipClip, "slip_clip")
  static auto json_fields() {
    return std::tuple{field("clip_id", &SlipClip::clip_id), field("delta_frames", &SlipClip::delta_frames)};
  }
};

struct SlideClip {
  ids::ClipId clip_id;
  int64_t delta_frames = 0;
  OV_COMMAND(SlideClip, "slide_clip")
  static auto json_fields() {
    return std::tuple{field("clip_id", &SlideClip::clip_id), field("delta_frames", &SlideClip::delta_frames)};
  }
};

struct RippleDelete {
  // Required to say what is deleted, while track_ids only widens the effect and may be absent.
  ClipIds clip_ids;
  TrackIds track_ids;
  OV_COMMAND(RippleDelete, "ripple_delete")
  static auto json_fields() {
    return std::tuple{field("clip_ids", &RippleDelete::clip_ids),
                      field_default("track_ids", &RippleDelete::track_ids, [] { return TrackIds{}; })};
  }
};

// Closes the empty stretch of `track_id` around `frame`.
struct CloseGap {
  ids::TrackId track_id;
  // Any frame inside the gap will do; the command needs neither its start nor its length.
  int64_t frame = 0;
  TrackIds track_ids;
  OV_COMMAND(CloseGap, "close_gap")
  static auto json_fields() {
    return std::tuple{field("track_id", &CloseGap::track_id), field("frame", &CloseGap::frame),
                      field_default("track_ids", &CloseGap::track_ids, [] { return TrackIds{}; })};
  }
};

// A bin item's source range placed at a point of the timeline, one clip on each named track:
// source In and Out in the item's frames at the timeline's rate (absent: its start, its end),
// the point `at_frame` (absent: the timeline's In mark), the clips' name (absent: the file's).
#define OV_SOURCE_EDIT(Type, tag_text)                                                                    \
  ids::MediaId media_id;                                                                                  \
  TrackIds track_ids;                                                                                     \
  std::optional<int64_t> source_in;                                                                       \
  std::optional<int64_t> source_out;                                                                      \
  std::optional<int64_t> at_frame;                                                                        \
  std::optional<std::string> name;                                                                        \
  OV_COMMAND(Type, tag_text)                                                                              \
  static auto json_fields() {                                                                             \
    return std::tuple{                                                                                    \
        field("media_id", &Type::media_id), field("track_ids", &Type::track_ids),                         \
        field_default("source_in", &Type::source_in, [] { return std::optional<int64_t>{}; }),            \
        field_default("source_out", &Type::source_out, [] { return std::optional<int64_t>{}; }),          \
        field_default("at_frame", &Type::at_frame, [] { return std::optional<int64_t>{}; }),              \
        field_default("name", &Type::name, [] { return std::optional<std::string>{}; })};                 \
  }

// The members and json_fields come from OV_SOURCE_EDIT, which itself uses OV_COMMAND, so both
// macros must still be defined here. The shared list keeps the JSON form of the two source edits
// the same: a field added to the macro reaches both. Here track_ids has no default, because it
// names the tracks that receive the clips and not extra ones.
struct InsertEdit {
  OV_SOURCE_EDIT(InsertEdit, "insert_edit")
};

struct OverwriteEdit {
  OV_SOURCE_EDIT(OverwriteEdit, "overwrite_edit")
};

#undef OV_SOURCE_EDIT

// The stretch between the timeline's In and Out marks, removed from the named tracks.
struct Lift {
  ids::TimelineId timeline_id;
  // The tracks have no default in json_fields, since no clip is named from which a track could
  // follow. The stretch isn't in the command either: it comes from the marks, so those must be set
  // first, for example with SetTimelineMarks.
  TrackIds track_ids;
  OV_COMMAND(Lift, "lift")
  static auto json_fields() {
    return std::tuple{field("timeline_id", &Lift::timeline_id), field("track_ids", &Lift::track_ids)};
  }
};

// Carries the same fields as Lift and differs from it in JSON only by its tag, so a handler has to
// go by the type.
struct Extract {
  ids::TimelineId timeline_id;
  TrackIds track_ids;
  OV_COMMAND(Extract, "extract")
  static auto json_fields() {
    return std::tuple{field("timeline_id", &Extract::timeline_id), field("track_ids", &Extract::track_ids)};
  }
};

struct MoveClips {
  ClipIds clip_ids;
  // One distance for the whole list: with 20, clips starting at 100 and 150 go to 120 and 170, so
  // the space between them stays 50.
  int64_t delta_frames = 0;
  OV_COMMAND(MoveClips, "move_clips")
  static auto json_fields() {
    return std::tuple{field("clip_ids", &MoveClips::clip_ids), field("delta_frames", &MoveClips::delta_frames)};
  }
};

struct DeleteClips {
  ClipIds clip_ids;
  OV_COMMAND(DeleteClips, "delete_clips")
  static auto json_fields() { return std::tuple{field("clip_ids", &DeleteClips::clip_ids)}; }
};

#undef OV_COMMAND

}  // namespace cmd

using Command =
    std::variant<cmd::CreateTimeline, cmd::AddTrack, cmd::SetTrackMuted, cmd::AddClip, cmd::MoveClip, cmd::TrimClip,
                 cmd::SplitClip, cmd::DeleteClip, cmd::SetClipSpeed, cmd::FreezeFrame, cmd::SetClipGrade,
                 cmd::AddMarker, cmd::CreateContainer, cmd::AddNode, cmd::ConnectNodes, cmd::ImportMedia,
                 cmd::RateMedia, cmd::AddReviewNote, cmd::SetProjectSettings, cmd::SubmitAsyncJob, cmd::ApproveJob,
                 cmd::CancelJob, cmd::SendFeedbackToAgent,
                 // Levels, flags, marks and transitions.
                 cmd::SetClipGain, cmd::SetClipFades, cmd::SetTrackGain, cmd::SetTrackSolo, cmd::SetTrackSyncLock,
                 cmd::SetTrackLocked, cmd::SetTimelineMarks, cmd::AddTransition, cmd::SetTransition,
                 cmd::RemoveTransition,
                 // Editing operations.
                 cmd::RippleTrim, cmd::RollEdit, cmd::SlipClip, cmd::SlideClip, cmd::RippleDelete, cmd::CloseGap,
                 cmd::InsertEdit, cmd::OverwriteEdit, cmd::Lift, cmd::Extract, cmd::MoveClips, cmd::DeleteClips,
                 // What a plug-in band shows.
                 cmd::SetClipEffect,
                 // A clip switched on or off.
                 cmd::SetClipEnabled,
                 // Where a sound sits between the speakers, and which channels of its file it plays.
                 cmd::SetClipPan, cmd::SetClipChannels, cmd::SetTrackPan>;

// The command's name: its tag ("add_clip").
std::string_view command_name(const Command& c);

// False for the four commands that leave no history: submit_async_job, approve_job,
// cancel_job and send_feedback_to_agent.
bool is_undoable(const Command& c);
// The same, told by a command's name as events carry it.
bool is_undoable(std::string_view command_name);

// The writer: a JSON value with sorted keys; never fails.
json::Value serialize_command(const Command& c);
// The reader: the errors of the shared JSON layer, one line without a position.
json::Result<Command> deserialize_command(const json::Value& v);

}  // namespace ov_core::commands

// Written outside the namespace above, with the full name, and after Command is defined. A
// specialisation has to be declared before anything makes the compiler instantiate the general
// template for Command, so code that reads or writes commands needs this header first.
template <>
struct ov_core::json::TaggedEnum<ov_core::commands::Command> {
  static constexpr std::string_view name = "Command";
  // The key whose value is a struct's json_tag: an AddClip carries "command" with "add_clip". No
  // command may use this key for a field of its own, as the two would clash.
  static constexpr std::string_view tag = "command";
};

// Needed because BudgetChange has no json_fields: it is written as a bare number or null and not
// as an object with a kind and a value.
template <>
struct ov_core::json::Codec<ov_core::commands::BudgetChange> {
  static Node write(const ov_core::commands::BudgetChange& b) {
    using K = ov_core::commands::BudgetChange::Kind;
    // NoChange and Remove both become null, so the written form doesn't tell them apart. Code that
    // has to know which one was meant must look at kind before the command is written.
    return b.kind == K::Set ? Node::from_double(b.value) : Node::null();
  }
  // The context parameter has no name because the result depends on the node alone.
  static Result<ov_core::commands::BudgetChange> read(const Node& n, const ReadCtx&) {
    if (n.is_null()) return ov_core::commands::BudgetChange::no_change();
    // The number is taken as it is, with no range check: 0 gives Set with 0.0, and a null never
    // reaches this line.
    if (n.is_number()) return ov_core::commands::BudgetChange::set(number_as_double(n));
    // Text, booleans, arrays and objects end here. A number in quotes such as "50" is therefore an
    // error and is not converted; "f64" is the type that the error is told was expected.
    return std::unexpected(invalid_type(n, "f64"));
  }
};

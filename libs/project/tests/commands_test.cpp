/*
 * Pins the exact JSON text of commands, inverse actions, outcomes and events, working on values
 * alone and opening no project. Command text passes through parse_value into deserialize_command,
 * and commands return to text through serialize_command and print, so a test can check one
 * direction or a whole round trip. Error messages are compared as well, which makes their wording,
 * and the choice of which fault is reported first, part of what a change to the readers must keep.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "ov/project/commands.hpp"
#include "ov/project/events.hpp"
#include "ov/project/inverse.hpp"

using namespace ov_core;
using namespace ov_core::commands;
using json::parse_value;
using json::print;

namespace {

// The text must be well-formed JSON, because the parsed value is dereferenced straight after a
// check that does not stop the test. Failures of the command reader are passed back as a Result
// for the caller to judge, so the same helper serves both accepted and refused commands.
json::Result<Command> read(const std::string& text) {
  auto v = parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return deserialize_command(*v);
}

}  // namespace

// Runs a table of texts through the reader and compares whole messages. In object form the key
// order is free and unknown keys are ignored, as the send_feedback_to_agent row with an extra x
// shows. A wrongly typed field that is present is reported ahead of a missing one: move_clip with
// new_start_frame "x" and no clip_id complains about the string.
TEST(CommandReader, ErrorTextsAndDefaults) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: reads
  };
  // The tail of the unknown-command message, naming the tags in the order the reader prints them.
  // A command added, renamed or moved in that list changes the message, so this text has to change
  // with it.
  const std::string all_tags =
      "expected one of `create_timeline`, `add_track`, `set_track_muted`, `add_clip`, `move_clip`, `trim_clip`, "
      "`split_clip`, `delete_clip`, `set_clip_speed`, `freeze_frame`, `set_clip_grade`, `add_marker`, "
      "`create_container`, `add_node`, `connect_nodes`, `import_media`, `rate_media`, `add_review_note`, "
      "`set_project_settings`, `submit_async_job`, `approve_job`, `cancel_job`, `send_feedback_to_agent`, "
      "`set_clip_gain`, `set_clip_fades`, `set_track_gain`, `set_track_solo`, `set_track_sync_lock`, "
      "`set_track_locked`, `set_timeline_marks`, `add_transition`, `set_transition`, `remove_transition`, "
      "`ripple_trim`, `roll_edit`, `slip_clip`, `slide_clip`, `ripple_delete`, `close_gap`, `insert_edit`, "
      "`overwrite_edit`, `lift`, `extract`, `move_clips`, `delete_clips`, `set_clip_effect`, `set_clip_enabled`, "
      "`set_clip_pan`, `set_clip_channels`, `set_track_pan`";
  // In array form the tag comes first and is not counted, so move_clip followed by "c", 1, 2 has
  // length 3 against 2 fields. With too few elements, the length reported is the position of the
  // first field that could not be filled: move_clip with just "c" stops at position 1. Integers
  // are checked for range, 2147483648 being one above the largest i32, and a float is refused for
  // an integer field even when whole, like 120.0. A JSON string that itself contains a command
  // object is not parsed a second time.
  const Case cases[] = {
      {R"({"command":"send_feedback_to_agent"})", nullptr},
      {R"({"command":"send_feedback_to_agent","x":[1,{"y":2}]})", nullptr},
      {R"(["send_feedback_to_agent",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"clip_id":"c","command":"delete_clip"})", nullptr},
      {R"({"command":"create_timeline","name":"n","fps_num":null})", "invalid type: null, expected u32"},
      {R"({"command":"create_timeline","name":"n","fps_num":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"command":"add_track","timeline_id":"t","name":"n","kind":"video","order_index":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"command":"move_clip","clip_id":"c","new_start_frame":120.0})",
       "invalid type: floating point `120.0`, expected i64"},
      {R"({"command":"move_clip","new_start_frame":"x"})", "invalid type: string \"x\", expected i64"},
      {R"({"command":"freeze_frame","clip_id":"c"})", "missing field `at_frame`"},
      {R"({"command":"Move_Clip"})", nullptr},
      {R"({"command":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"clip_id":"c"})", "missing field `command`"},
      {R"([])", "missing field `command`"},
      {R"(["connect_nodes","a"])", "invalid length 2, expected struct variant Command::ConnectNodes with 4 elements"},
      {R"(["move_clip","c"])", "invalid length 1, expected struct variant Command::MoveClip with 2 elements"},
      {R"(["move_clip","c",1,2])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["trim_clip","c",5])", "invalid length 2, expected struct variant Command::TrimClip with 3 elements"},
      {R"(["delete_clip"])", "invalid length 0, expected struct variant Command::DeleteClip with 1 element"},
      {R"(["delete_clip","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"("{\"command\":\"delete_clip\"}")",
       "invalid type: string \"{\\\"command\\\":\\\"delete_clip\\\"}\", expected internally tagged enum Command"},
      {R"(null)", "invalid type: null, expected internally tagged enum Command"},
      {R"({"command":"submit_async_job","provider_id":"p","model_id":"m"})", "missing field `quoted_cost_usd`"},
      {R"({"command":"add_clip","track_id":"t","name":"n","start_frame":0,"source":{"source_kind":"nope"}})",
       "unknown variant `nope`, expected one of `media`, `graph_node`, `three_d_scene`, `title`"},
      // The commands of levels, transitions and edits read by the same rules.
      {R"({"command":"ripple_trim","clip_id":"c","edge":"middle","delta_frames":1})",
       "unknown variant `middle`, expected `start` or `end`"},
      {R"({"command":"ripple_trim","clip_id":"c","edge":"end"})", "missing field `delta_frames`"},
      {R"({"command":"ripple_delete","clip_ids":"c"})", "invalid type: string \"c\", expected a sequence"},
      {R"({"command":"add_transition","from_clip_id":"a","to_clip_id":"b","kind":"wipe"})",
       "unknown variant `wipe`, expected one of `cross_dissolve`, `dip_to_black`, `equal_power`, `constant_gain`"},
      {R"({"command":"set_clip_gain","clip_id":"c","gain_db":null})", "invalid type: null, expected f64"},
      {R"({"command":"set_timeline_marks","timeline_id":"t","mark_in":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"command":"insert_edit","media_id":"m"})", "missing field `track_ids`"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    // This row has nullptr as its error although it must fail, since its message is put together
    // from all_tags. The branch therefore has to come before the null check below, which would
    // otherwise expect the text to read. It also shows that tags are matched with regard to case.
    if (std::string(c.text).find("Move_Clip") != std::string::npos) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, "unknown variant `Move_Clip`, " + all_tags);
      continue;
    }
    // The message after the arrows is evaluated just when the expectation fails, so error() is not
    // called on a result that holds a command.
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.text << " -> " << r.error().message;
    } else {
      // Stops the test here when a command was read, because the next line needs an error to look
      // at. The remaining rows are then not run.
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

// Covers what the reader fills in for fields left out, and what the writer then prints. Going from
// sparse text to a command and back shows the defaults spelled out.
TEST(CommandReader, DefaultsAndWriterKeyOrder) {
  auto tl = read(R"({"command":"create_timeline","name":"Main"})");
  ASSERT_TRUE(tl.has_value());
  // Only the name was given, so the rest are defaults: 24 over 1 frames per second and a 1920 by
  // 1080 picture.
  EXPECT_EQ(std::get<cmd::CreateTimeline>(*tl), (cmd::CreateTimeline{"Main", 24, 1, 1920, 1080}));

  auto clip = read(R"({"command":"add_clip","track_id":"t","name":"n","start_frame":3,"source":{"media_id":"m","source_kind":"media"}})");
  ASSERT_TRUE(clip.has_value());
  // Keys come out in alphabetical order whatever order they were read in, inside the nested source
  // too. The three fields missing from the input appear with their defaults: duration 0, source
  // in-point 0 and speed 1.0.
  EXPECT_EQ(print(serialize_command(*clip)),
            R"({"command":"add_clip","duration_frames":0,"name":"n","source":{"media_id":"m","source_kind":"media"},"source_in_frame":0,"speed":1.0,"start_frame":3,"track_id":"t"})");

  EXPECT_EQ(print(serialize_command(cmd::MoveClip{ids::ClipId("c"), 5})),
            R"({"clip_id":"c","command":"move_clip","new_start_frame":5})");

  // A whole number is accepted where a float is expected, so 2 reads as 2.0. The opposite does not
  // hold, as the move_clip row with 120.0 in the error table shows.
  auto speed = read(R"({"command":"set_clip_speed","clip_id":"c","speed":2})");
  EXPECT_EQ(std::get<cmd::SetClipSpeed>(*speed).speed, 2.0);

  auto node = read(R"({"command":"add_node","name":"n","kind":{"kind":"media_input"}})");
  ASSERT_TRUE(node.has_value());
  // Optional fields left out are written as null rather than dropped, while params left out
  // becomes an empty object.
  EXPECT_EQ(print(serialize_command(*node)),
            R"({"command":"add_node","container_id":null,"kind":{"kind":"media_input"},"name":"n","params":{},"provenance":null})");
  // An explicit null for params is kept as null. The empty-object default applies just when the
  // key is absent, so the two inputs give different commands.
  auto null_params = read(R"({"command":"add_node","name":"n","kind":{"kind":"media_input"},"params":null})");
  EXPECT_TRUE(std::get<cmd::AddNode>(*null_params).params.is_null());
  // Inside a command a node kind may name its variant by index.
  auto by_index = read(R"({"command":"add_node","name":"n","kind":{"kind":1,"op_name":"blur"}})");
  ASSERT_TRUE(by_index.has_value()) << by_index.error().message;

  // With both ports left out, the connection runs from port out to port in.
  auto ports = read(R"({"command":"connect_nodes","from_node":"a","to_node":"b"})");
  EXPECT_EQ(std::get<cmd::ConnectNodes>(*ports).from_port, "out");
  EXPECT_EQ(std::get<cmd::ConnectNodes>(*ports).to_port, "in");
  // Elements fill from_node, from_port, to_node and to_port by position. Three are given, so
  // from_port has to be spelled out to reach to_node, and the missing last one takes its default.
  // With "a" alone, as in the error table, from_port is defaulted and reading fails at to_node,
  // position 2, hence the length 2 in that message.
  auto arr = read(R"(["connect_nodes","a","out","b"])");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(std::get<cmd::ConnectNodes>(*arr), std::get<cmd::ConnectNodes>(*ports));

  auto marker = read(R"({"command":"add_marker","timeline_id":"t","frame":1,"label":"x"})");
  EXPECT_EQ(std::get<cmd::AddMarker>(*marker).color, "#4a9eff");

  // Inputs default to an empty object, not null. The quoted cost has no such default: the error
  // table expects a missing field message without it.
  auto job = read(R"({"command":"submit_async_job","provider_id":"p","model_id":"m","quoted_cost_usd":1})");
  EXPECT_EQ(std::get<cmd::SubmitAsyncJob>(*job).inputs, json::Value::object());
}

// A budget change has three states, but JSON text can bring in just two of them here: a number
// sets the budget, while an absent key and null both mean no change.
TEST(CommandReader, BudgetChangeStates) {
  auto none = read(R"({"command":"set_project_settings"})");
  auto null_budget = read(R"({"command":"set_project_settings","budget_usd":null})");
  auto set = read(R"({"command":"set_project_settings","budget_usd":25})");
  EXPECT_EQ(std::get<cmd::SetProjectSettings>(*none).budget_usd, BudgetChange::no_change());
  EXPECT_EQ(std::get<cmd::SetProjectSettings>(*null_budget).budget_usd, BudgetChange::no_change());
  EXPECT_EQ(std::get<cmd::SetProjectSettings>(*set).budget_usd, BudgetChange::set(25));
  // Built in code because reading a null budget does not give a removal. The other fields stay
  // unset and are printed as null beside it.
  cmd::SetProjectSettings removal;
  removal.budget_usd = BudgetChange::remove();
  auto text = print(serialize_command(removal));
  EXPECT_EQ(text, R"({"budget_usd":null,"command":"set_project_settings","logline":null,"review_before_sending":null,"title":null})");
  // A removal is written as null, and null reads as no change, so this state does not survive the
  // trip through text. Code that needs a removal must not pass it on as JSON and read it back.
  EXPECT_EQ(std::get<cmd::SetProjectSettings>(*read(text)).budget_usd, BudgetChange::no_change());
  // A number in quotes is not converted; the whole command is refused instead of the budget being
  // left alone.
  EXPECT_FALSE(read(R"({"command":"set_project_settings","budget_usd":"5"})").has_value());
}

// JSON has no form for NaN, so the writer puts null in its place. Speed is a required float that
// does not accept null, so the reader refuses the result rather than turning it into some default
// speed.
TEST(CommandWriter, NonFiniteFloatsBecomeNullAndNoLongerRead) {
  auto v = serialize_command(cmd::SetClipSpeed{ids::ClipId("c"), std::nan("")});
  EXPECT_TRUE(v["speed"].is_null());
  EXPECT_EQ(deserialize_command(v).error().message, "invalid type: null, expected f64");
}

// Inverse actions must come back equal after being written and read, and their reader follows
// rules much like those for commands, with the tag under the key inverse.
TEST(InverseAction, RoundTripsAndErrors) {
  model::Clip clip;
  clip.id = ids::ClipId("clip_1");
  clip.track_id = ids::TrackId("trk_1");
  clip.name = "c";
  clip.source = model::clip_source::Title{"hello"};
  clip.duration_frames = 10;
  // The samples mix set and empty optionals, nested clips, tracks and transitions, and lists both
  // filled and empty. RestoreEdit takes its lists by position: clips, clip starts, added clip ids,
  // markers, transitions and added transition ids. The fifth is left empty here, so transitions
  // inside an edit are not exercised by this sample.
  const InverseAction all[] = {inv::DeleteTimeline{ids::TimelineId("t")},
                               inv::SetTrackMuted{ids::TrackId("k"), true},
                               inv::RestoreClip{clip},
                               inv::RestoreSplitClip{clip, ids::ClipId("r")},
                               inv::RestoreMediaRating{ids::MediaId("m"), model::CurationRating::Like, true},
                               inv::NoOp{},
                               inv::RestoreTrack{model::Track{ids::TrackId("k"), ids::TimelineId("t"), "V",
                                                              model::TrackKind::Video, 2, false, false, true, -3.0, true}},
                               inv::RestoreTimelineMarks{ids::TimelineId("t"), 4, std::nullopt},
                               inv::DeleteTransition{ids::TransitionId("x")},
                               inv::RestoreTransition{model::Transition{
                                   ids::TransitionId("x"), ids::TrackId("k"), ids::ClipId("a"), ids::ClipId("b"),
                                   model::TransitionKind::ConstantGain, model::TransitionAlignment::EndAtCut, 9, {}}},
                               inv::RestoreEdit{{clip},
                                                {inv::ClipStart{ids::ClipId("m"), 40}},
                                                {ids::ClipId("n")},
                                                {inv::MarkerFrame{ids::MarkerId("k"), 7}},
                                                {},
                                                {ids::TransitionId("y")}}};
  for (const auto& a : all) {
    // Compares values rather than text, so a field dropped by both the writer and the reader shows
    // up as a difference, provided the sample gives it something other than its default.
    auto back = deserialize_inverse(serialize_inverse(a));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, a);
  }
  EXPECT_EQ(print(serialize_inverse(inv::SetTrackMuted{ids::TrackId("k"), false})),
            R"({"inverse":"set_track_muted","muted":false,"track_id":"k"})");
  // Empty lists are written as empty arrays, not left out, so all six keys are present even when
  // one list has content.
  EXPECT_EQ(print(serialize_inverse(inv::RestoreEdit{{}, {inv::ClipStart{ids::ClipId("m"), 40}}, {}, {}, {}, {}})),
            R"({"added_clip_ids":[],"added_transition_ids":[],"clip_starts":[{"id":"m","start_frame":40}],"clips":[],)"
            R"("inverse":"restore_edit","markers":[],"transitions":[]})");
  struct Case {
    const char* text;
    const char* error;
  };
  // With both fields missing, set_track_muted names track_id; with muted present but a string, the
  // type error wins over the missing track_id. Ids are not checked against their prefix, so
  // delete_clip accepts mkr_1, and unknown keys are ignored, even on no_op.
  const Case cases[] = {
      {"null", "invalid type: null, expected internally tagged enum InverseAction"},
      {R"({"inverse":"Delete_clip","id":"x"})", "unknown variant `Delete_clip`"},
      {R"({"inverse":"restore_media_rating","id":"m","rating":"like"})", "missing field `unseen`"},
      {R"({"inverse":"set_track_muted"})", "missing field `track_id`"},
      {R"({"inverse":"set_track_muted","muted":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"inverse":"delete_clip","id":"mkr_1"})", nullptr},
      {R"({"inverse":"no_op","id":"x"})", nullptr},
      {R"({"inverse":"delete_clip","id":"c","later":1})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = deserialize_inverse(*parse_value(c.text));
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      // Looks for the expected text anywhere in the message, unlike the command table, which
      // compares it whole. The unknown variant row can thus leave out whatever follows the name.
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
}

// Fixes the printed form of outcomes and events. These are checked in the writing direction alone.
TEST(OutcomeAndEvents, JsonForms) {
  // The data is a JSON null and the history entry is an empty optional; both print as null, and
  // neither key is left out.
  CommandOutcome o{"Cancelled", json::Value(nullptr), std::nullopt};
  EXPECT_EQ(print(o.to_json()), R"({"data":null,"history_entry_id":null,"summary":"Cancelled"})");
  // An agent carries its id inside the actor object. For a human, below, the id key is absent
  // altogether rather than null.
  CoreEvent e = ev::CommandExecuted{"add_marker", model::Actor::agent("a"), "Added marker 'x'"};
  EXPECT_EQ(print(event_to_json(e)),
            R"({"actor":{"id":"a","type":"agent"},"command_name":"add_marker","event":"command_executed","summary":"Added marker 'x'"})");
  EXPECT_EQ(print(event_to_json(CoreEvent{ev::CommandExecuted{"x", model::Actor::human(), "s"}})),
            R"({"actor":{"type":"human"},"command_name":"x","event":"command_executed","summary":"s"})");
  // A default-built event still prints its items as an empty array, so the key can be relied on.
  EXPECT_EQ(print(event_to_json(CoreEvent{ev::DirectorFeedbackSent{}})), R"({"event":"director_feedback_sent","items":[]})");
  EXPECT_EQ(print(event_to_json(CoreEvent{ev::UndoApplied{3}})), R"({"event":"undo_applied","reverted_entries":3})");
}

// Ties each command to one exact text and checks both directions against it, so a mistake made
// alike by the writer and the reader is still caught by the literal.
TEST(CommandWriter, EveryCommandsJsonReadsBackToTheSameCommand) {
  using model::clip_source::Media;
  // Keys are sorted even inside free-form JSON: a grade given as z then a prints a first. Empty
  // optionals print as null and read back empty. The budget row uses set(10), printed as 10.0,
  // because a removal would not read back equal. The reader does not judge meaning, so a marker at
  // frame -1 passes.
  const std::pair<Command, const char*> cases[] = {
      {cmd::CreateTimeline{"T", 24, 1, 1920, 1080},
       R"({"command":"create_timeline","fps_den":1,"fps_num":24,"height":1080,"name":"T","width":1920})"},
      {cmd::AddTrack{ids::TimelineId("tl"), "V", model::TrackKind::ThreeD, 2},
       R"({"command":"add_track","kind":"three_d","name":"V","order_index":2,"timeline_id":"tl"})"},
      {cmd::SetTrackMuted{ids::TrackId("trk"), true}, R"({"command":"set_track_muted","muted":true,"track_id":"trk"})"},
      {cmd::AddClip{ids::TrackId("trk"), "c", Media{ids::MediaId("m")}, 1, 2, 3, 0.5},
       R"({"command":"add_clip","duration_frames":2,"name":"c","source":{"media_id":"m","source_kind":"media"},"source_in_frame":3,"speed":0.5,"start_frame":1,"track_id":"trk"})"},
      {cmd::MoveClip{ids::ClipId("c"), 5}, R"({"clip_id":"c","command":"move_clip","new_start_frame":5})"},
      {cmd::TrimClip{ids::ClipId("c"), 4, std::nullopt},
       R"({"clip_id":"c","command":"trim_clip","new_duration_frames":4,"new_source_in_frame":null})"},
      {cmd::SplitClip{ids::ClipId("c"), 7}, R"({"at_frame":7,"clip_id":"c","command":"split_clip"})"},
      {cmd::DeleteClip{ids::ClipId("c")}, R"({"clip_id":"c","command":"delete_clip"})"},
      {cmd::SetClipSpeed{ids::ClipId("c"), 2.0}, R"({"clip_id":"c","command":"set_clip_speed","speed":2.0})"},
      {cmd::FreezeFrame{ids::ClipId("c"), 3, 9}, R"({"at_frame":3,"clip_id":"c","command":"freeze_frame","hold_frames":9})"},
      {cmd::SetClipGrade{ids::ClipId("c"), json::Value{{"z", 1}, {"a", 2}}},
       R"({"clip_id":"c","command":"set_clip_grade","grade_json":{"a":2,"z":1}})"},
      {cmd::SetClipEffect{ids::ClipId("c"), json::Value{{"values", {{"grain", 0.5}}}}},
       R"({"clip_id":"c","command":"set_clip_effect","effect_json":{"values":{"grain":0.5}}})"},
      {cmd::SetClipEnabled{ids::ClipId("c"), false}, R"({"clip_id":"c","command":"set_clip_enabled","enabled":false})"},
      {cmd::SetClipPan{ids::ClipId("c"), -25.5}, R"({"clip_id":"c","command":"set_clip_pan","pan":-25.5})"},
      {cmd::SetClipChannels{ids::ClipId("c"), model::SoundChannels::One, 2},
       R"({"channel":2,"channels":"one","clip_id":"c","command":"set_clip_channels"})"},
      {cmd::SetTrackPan{ids::TrackId("t"), 100.0}, R"({"command":"set_track_pan","pan":100.0,"track_id":"t"})"},
      {cmd::AddMarker{ids::TimelineId("tl"), -1, "m", "#4a9eff"},
       R"({"color":"#4a9eff","command":"add_marker","frame":-1,"label":"m","timeline_id":"tl"})"},
      {cmd::CreateContainer{"Hero", model::ContainerKind::Character, std::nullopt, std::string("r1")},
       R"({"command":"create_container","kind":"character","name":"Hero","parent_id":null,"recipe_id":"r1"})"},
      {cmd::AddNode{ids::ContainerId("ctr"), "n", model::node_kind::GpuVfx{"blur"}, json::Value::object(), std::nullopt},
       R"({"command":"add_node","container_id":"ctr","kind":{"kind":"gpu_vfx","op_name":"blur"},"name":"n","params":{},"provenance":null})"},
      {cmd::ConnectNodes{ids::NodeId("a"), "out", ids::NodeId("b"), "in"},
       R"({"command":"connect_nodes","from_node":"a","from_port":"out","to_node":"b","to_port":"in"})"},
      {cmd::ImportMedia{"/tmp/a.png", model::MediaKind::Model3D, std::nullopt},
       R"({"batch_label":null,"command":"import_media","kind":"model3_d","source_path":"/tmp/a.png"})"},
      {cmd::RateMedia{ids::MediaId("m"), model::CurationRating::Pick}, R"({"command":"rate_media","media_id":"m","rating":"pick"})"},
      {cmd::AddReviewNote{ids::TimelineId("tl"), 3, "fix", std::nullopt},
       R"({"command":"add_review_note","frame":3,"text":"fix","timeline_id":"tl","verdict_model":null})"},
      {cmd::SetProjectSettings{std::string("T"), std::nullopt, BudgetChange::set(10), false},
       R"({"budget_usd":10.0,"command":"set_project_settings","logline":null,"review_before_sending":false,"title":"T"})"},
      {cmd::SubmitAsyncJob{std::nullopt, "fal", "m1", std::string("a cat"), json::Value::object(), 0.25},
       R"({"command":"submit_async_job","inputs":{},"model_id":"m1","node_id":null,"prompt":"a cat","provider_id":"fal","quoted_cost_usd":0.25})"},
      {cmd::ApproveJob{ids::JobId("j"), std::nullopt}, R"({"command":"approve_job","edited_prompt":null,"job_id":"j"})"},
      {cmd::CancelJob{ids::JobId("j")}, R"({"command":"cancel_job","job_id":"j"})"},
      {cmd::SendFeedbackToAgent{}, R"({"command":"send_feedback_to_agent"})"},
      {cmd::SetClipGain{ids::ClipId("c"), -6.5}, R"({"clip_id":"c","command":"set_clip_gain","gain_db":-6.5})"},
      {cmd::SetClipFades{ids::ClipId("c"), 12, std::nullopt},
       R"({"clip_id":"c","command":"set_clip_fades","fade_in_frames":12,"fade_out_frames":null})"},
      {cmd::SetTrackGain{ids::TrackId("trk"), 3.0}, R"({"command":"set_track_gain","gain_db":3.0,"track_id":"trk"})"},
      {cmd::SetTrackSolo{ids::TrackId("trk"), true}, R"({"command":"set_track_solo","solo":true,"track_id":"trk"})"},
      {cmd::SetTrackSyncLock{ids::TrackId("trk"), false},
       R"({"command":"set_track_sync_lock","sync_lock":false,"track_id":"trk"})"},
      {cmd::SetTrackLocked{ids::TrackId("trk"), true}, R"({"command":"set_track_locked","locked":true,"track_id":"trk"})"},
      {cmd::SetTimelineMarks{ids::TimelineId("tl"), 10, std::nullopt},
       R"({"command":"set_timeline_marks","mark_in":10,"mark_out":null,"timeline_id":"tl"})"},
      {cmd::AddTransition{ids::ClipId("a"), ids::ClipId("b"), model::TransitionKind::DipToBlack, 24,
                          model::TransitionAlignment::StartAtCut},
       R"({"alignment":"start_at_cut","command":"add_transition","duration_frames":24,"from_clip_id":"a","kind":"dip_to_black","to_clip_id":"b"})"},
      {cmd::SetTransition{ids::TransitionId("x"), std::nullopt, 12, model::TransitionAlignment::Center},
       R"({"alignment":"center","command":"set_transition","duration_frames":12,"kind":null,"transition_id":"x"})"},
      {cmd::RemoveTransition{ids::TransitionId("x")}, R"({"command":"remove_transition","transition_id":"x"})"},
      {cmd::RippleTrim{ids::ClipId("c"), model::ClipEdge::Start, -4, {ids::TrackId("a")}},
       R"({"clip_id":"c","command":"ripple_trim","delta_frames":-4,"edge":"start","track_ids":["a"]})"},
      {cmd::RollEdit{ids::ClipId("c"), 3}, R"({"clip_id":"c","command":"roll_edit","delta_frames":3})"},
      {cmd::SlipClip{ids::ClipId("c"), 3}, R"({"clip_id":"c","command":"slip_clip","delta_frames":3})"},
      {cmd::SlideClip{ids::ClipId("c"), -3}, R"({"clip_id":"c","command":"slide_clip","delta_frames":-3})"},
      {cmd::RippleDelete{{ids::ClipId("a"), ids::ClipId("b")}, {}},
       R"({"clip_ids":["a","b"],"command":"ripple_delete","track_ids":[]})"},
      {cmd::CloseGap{ids::TrackId("trk"), 40, {}}, R"({"command":"close_gap","frame":40,"track_id":"trk","track_ids":[]})"},
      {cmd::InsertEdit{ids::MediaId("m"), {ids::TrackId("v")}, 10, std::nullopt, 48, std::nullopt},
       R"({"at_frame":48,"command":"insert_edit","media_id":"m","name":null,"source_in":10,"source_out":null,"track_ids":["v"]})"},
      {cmd::OverwriteEdit{ids::MediaId("m"), {ids::TrackId("v")}, std::nullopt, 20, std::nullopt, std::string("N")},
       R"({"at_frame":null,"command":"overwrite_edit","media_id":"m","name":"N","source_in":null,"source_out":20,"track_ids":["v"]})"},
      {cmd::Lift{ids::TimelineId("tl"), {ids::TrackId("v")}}, R"({"command":"lift","timeline_id":"tl","track_ids":["v"]})"},
      {cmd::Extract{ids::TimelineId("tl"), {ids::TrackId("v")}},
       R"({"command":"extract","timeline_id":"tl","track_ids":["v"]})"},
      {cmd::MoveClips{{ids::ClipId("a")}, 5}, R"({"clip_ids":["a"],"command":"move_clips","delta_frames":5})"},
      {cmd::DeleteClips{{ids::ClipId("a")}}, R"({"clip_ids":["a"],"command":"delete_clips"})"},
  };
  // Compares the number of rows with the number of alternatives in Command, so a new command fails
  // here until it gets a row. It counts rows without looking at their types, so a duplicate row
  // could hide a missing one.
  ASSERT_EQ(std::size(cases), std::variant_size_v<Command>);
  for (const auto& [command, text] : cases) {
    EXPECT_EQ(print(serialize_command(command)), text);
    auto back = deserialize_command(*parse_value(text));
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message;
    EXPECT_EQ(*back, command) << text;
    // The name reported for a command has to be the same string as its JSON tag, so the two cannot
    // drift apart.
    EXPECT_EQ(command_name(command), (*parse_value(text))["command"].get<std::string>());
  }
}

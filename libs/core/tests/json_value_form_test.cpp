// The value form written directly (value_form) against the one made through the Node tree
// (to_value): the same value and the same text, for records holding every kind of field.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ov/core/json_value.hpp"
#include "ov/core/model/records.hpp"

using namespace ov_core;
using namespace ov_core::json;
using namespace ov_core::model;

namespace {

// Builds records in memory, turns them into JSON by separate routes and requires the results to
// agree, so no expected text has to be kept here. The helper compares the two values, their
// printed and dumped texts, and the text printed straight from the record. Its checks are
// non-fatal, so one mismatch doesn't hide the others. The first test feeds it records chosen for
// awkward field contents, and the second compares the value made from a moved record with the one
// made from an untouched copy.
template <class T>
void expect_same_value_form(const T& v, const char* what) {
  const Value direct = value_form(v);
  const Value through_nodes = to_value(v);
  EXPECT_EQ(direct, through_nodes) << what;
  EXPECT_EQ(print(direct), print(through_nodes)) << what;
  EXPECT_EQ(print(direct, true), print(through_nodes, true)) << what;
  // Integers keep their kind: non-negative ones are unsigned in both.
  EXPECT_EQ(direct.dump(), through_nodes.dump()) << what;
  // Printed without building the value: the same text, compact and indented, also when it
  // continues a larger text at some depth.
  for (bool pretty : {false, true}) {
    for (int depth : {0, 3}) {
      // Both strings start with the same text, so a printer that replaced its output instead of
      // appending to it would not match.
      std::string printed = "x";
      print_value_form(printed, v, pretty, depth);
      std::string expected = "x";
      print_to(expected, through_nodes, pretty, depth);
      EXPECT_EQ(printed, expected) << what << (pretty ? ", indented" : ", compact") << ", depth " << depth;
    }
  }
}

TEST(JsonValueForm, EqualsTheValueMadeThroughNodes) {
  Clip titled;
  titled.id = ids::ClipId::new_id();
  titled.track_id = ids::TrackId::new_id();
  // The quote and the newline both need escaping, so the printed texts also compare the escapes.
  titled.name = "Ti\"tle\n";
  titled.source = clip_source::Title{"Hello"};
  titled.start_frame = 0;
  titled.duration_frames = 24;
  titled.source_in_frame = -3;
  titled.speed = 0.1;
  // The keys are given out of order and the list mixes a positive integer, a negative one and a
  // fraction.
  titled.grade_json = Value{{"exposure", 0.25}, {"b", {1, -2, 3.5}}, {"a", nullptr}};
  titled.created_by = Actor::agent("bench");
  expect_same_value_form(titled, "clip with a title, a grade and a negative frame");

  Clip media = titled;
  media.source = clip_source::Media{ids::MediaId::new_id()};
  media.grade_json.reset();
  // JSON has no number for NaN, so both routes must agree on what is written in its place.
  media.speed = std::numeric_limits<double>::quiet_NaN();
  media.created_by = Actor::human();
  expect_same_value_form(media, "clip of a media item, NaN speed, human");
  expect_same_value_form(std::vector<Clip>{titled, media}, "a list of clips");
  expect_same_value_form(std::vector<Clip>{}, "no clips");

  AsyncJob job;
  job.id = ids::JobId::new_id();
  job.provider_id = "p";
  job.model_id = "m";
  job.inputs_json = Value{{"prompt", "x"}, {"n", 2}};
  job.quoted_cost_usd = 1.5;
  // As a double, 0.3f is 0.30000001192092896, not 0.3, so both routes have to widen before
  // printing.
  job.progress = 0.3f;   // widened in the value form
  job.requested_by = Actor::agent("a");
  job.created_at = now_utc();
  job.updated_at = job.created_at;
  expect_same_value_form(job, "job without the optional fields");
  // The optional fields are filled in only after the check above, which needs them unset.
  job.node_id = ids::NodeId::new_id();
  job.prompt_as_sent = "sent";
  job.external_request_id = "req";
  job.status_url = "https://example.invalid/s";
  job.status = JobStatus::Running;
  job.progress = std::numeric_limits<float>::infinity();
  expect_same_value_form(job, "job with every optional field, infinite progress");

  job.inputs_json = Value{{"prompt", std::string(700, 'p') + "\"\n\u00e9"},
                         {"image_size", {{"width", 1920}, {"height", 1080}}},
                         {"list", {1, -1, 2.5, nullptr, true, Value::array(), Value::object()}}};
  // For 1.5 seconds before the epoch, rounding down gives -2 s plus 500 ms, while rounding toward
  // zero would leave a negative fraction.
  job.created_at = Instant{} - std::chrono::milliseconds(1500);  // before the epoch
  expect_same_value_form(job, "job with nested inputs and a long prompt");

  for (const Actor& a : {Actor::human(), Actor::agent(""), Actor::agent("a\"gent\n\u00e9")})
    expect_same_value_form(a, a.label().c_str());

  Track track;
  track.id = ids::TrackId::new_id();
  track.timeline_id = ids::TimelineId::new_id();
  track.name = "V1";
  track.order_index = 2;
  track.muted = true;
  expect_same_value_form(track, "track");

  Marker marker;
  marker.id = ids::MarkerId::new_id();
  marker.timeline_id = track.timeline_id;
  marker.frame = 12;
  marker.label = "m";
  marker.color = "#fff";
  marker.created_at = now_utc();
  expect_same_value_form(marker, "marker");
}

// Records read only to be written out give their texts to the value: the value is the same.
TEST(JsonValueForm, MovedRecordsGiveTheSameValue) {
  Clip clip;
  clip.id = ids::ClipId::new_id();
  clip.track_id = ids::TrackId::new_id();
  clip.name = std::string(40, 'n');
  clip.source = clip_source::Media{ids::MediaId::new_id()};
  clip.duration_frames = 24;
  clip.grade_json = Value{{"exposure", 0.25}};
  clip.created_by = Actor::agent("an agent with a long name, past the short-string size");
  Clip titled = clip;
  titled.source = clip_source::Title{std::string(30, 't')};
  titled.grade_json.reset();
  titled.created_by = Actor::human();

  const std::vector<Clip> clips{clip, titled};
  // The records are copied first because the moved-from ones can't supply the expected value;
  // clips stays whole for that.
  std::vector<Clip> taken = clips;
  const Value moved = value_form(std::move(taken));
  EXPECT_EQ(moved, to_value(clips));
  EXPECT_EQ(moved.dump(), to_value(clips).dump());

  Marker marker;
  marker.id = ids::MarkerId::new_id();
  marker.timeline_id = ids::TimelineId::new_id();
  marker.label = std::string(20, 'l');
  marker.created_at = now_utc();
  Marker marker_taken = marker;
  EXPECT_EQ(value_form(std::move(marker_taken)).dump(), to_value(marker).dump());

  std::optional<std::string> text = std::string(50, 'x');
  EXPECT_EQ(value_form(std::move(text)), Value(std::string(50, 'x')));
  std::optional<std::string> none;
  // An empty optional becomes JSON null, not an empty string.
  EXPECT_EQ(value_form(std::move(none)), Value(nullptr));
}

}  // namespace

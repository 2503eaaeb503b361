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

template <class T>
void expect_same_value_form(const T& v, const char* what) {
  const Value direct = value_form(v);
  const Value through_nodes = to_value(v);
  EXPECT_EQ(direct, through_nodes) << what;
  EXPECT_EQ(print(direct), print(through_nodes)) << what;
  EXPECT_EQ(print(direct, true), print(through_nodes, true)) << what;
  // Integers keep their kind: non-negative ones are unsigned in both.
  EXPECT_EQ(direct.dump(), through_nodes.dump()) << what;
}

TEST(JsonValueForm, EqualsTheValueMadeThroughNodes) {
  Clip titled;
  titled.id = ids::ClipId::new_id();
  titled.track_id = ids::TrackId::new_id();
  titled.name = "Ti\"tle\n";
  titled.source = clip_source::Title{"Hello"};
  titled.start_frame = 0;
  titled.duration_frames = 24;
  titled.source_in_frame = -3;
  titled.speed = 0.1;
  titled.grade_json = Value{{"exposure", 0.25}, {"b", {1, -2, 3.5}}, {"a", nullptr}};
  titled.created_by = Actor::agent("bench");
  expect_same_value_form(titled, "clip with a title, a grade and a negative frame");

  Clip media = titled;
  media.source = clip_source::Media{ids::MediaId::new_id()};
  media.grade_json.reset();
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
  job.progress = 0.3f;   // widened in the value form
  job.requested_by = Actor::agent("a");
  job.created_at = now_utc();
  job.updated_at = job.created_at;
  expect_same_value_form(job, "job without the optional fields");
  job.node_id = ids::NodeId::new_id();
  job.prompt_as_sent = "sent";
  job.external_request_id = "req";
  job.status_url = "https://example.invalid/s";
  job.status = JobStatus::Running;
  job.progress = std::numeric_limits<float>::infinity();
  expect_same_value_form(job, "job with every optional field, infinite progress");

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

}  // namespace

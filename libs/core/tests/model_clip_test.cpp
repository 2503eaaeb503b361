// Clips and clip sources.
#include <gtest/gtest.h>

#include <cmath>

#include "model_test_support.hpp"
#include "ov/core/model/clip.hpp"

using namespace ov_core;
using namespace ov_core::json;
using namespace ov_core::model;
using namespace ov_test;

namespace {

// Checks how clips and their sources are written to JSON, read back and refused, and how gain and
// source timing are worked out. Tests start from one valid clip and change only the fields they
// are about, or splice text into a JSON object that is otherwise complete. Reading rules sit in
// tables that pair an input with a read path and an expected error, where a null pointer means the
// read succeeds. The same input can be listed under several paths, because the paths don't accept
// quite the same forms or give the same message.
Clip sample_clip() {
  Clip c;
  c.id = ids::ClipId("clip_1");
  c.track_id = ids::TrackId("trk_1");
  c.name = "Opening";
  c.source = clip_source::Media{ids::MediaId("med_1")};
  c.start_frame = 10;
  c.duration_frames = 48;
  c.source_in_frame = 3;
  c.speed = 1.0;
  c.created_by = Actor::agent("a1");
  return c;
}

// A clip object whose source and speed are given as JSON text.
std::string clip_object(const std::string& source, const std::string& rest = R"("speed":1)") {
  // The rest argument lands between two commas, so it must hold at least one member and have no
  // comma at either end. It also replaces the default speed, so a caller that passes it has to
  // give speed again unless its absence is the point.
  return R"({"id":"clip_1","track_id":"trk_1","name":"Opening","source":)" + source +
         R"(,"start_frame":10,"duration_frames":48,"source_in_frame":3,)" + rest +
         R"(,"created_by":{"type":"human"}})";
}

}  // namespace

TEST(ClipJson, ValueFormSortsKeysAndKeepsTheGradeAValue) {
  Clip c = sample_clip();
  // The whole text is compared, so a new, renamed or dropped clip field shows up here. Keys come
  // out in alphabetical order, a missing grade is still written as null, and floating-point fields
  // keep their decimal part (0.0) where integers have none.
  EXPECT_EQ(print(to_value(c)),
            R"({"channel":0,"channels":"auto","created_by":{"id":"a1","type":"agent"},"duration_frames":48,"enabled":true,)"
            R"("fade_in_frames":0,"fade_out_frames":0,"gain_db":0.0,"grade_json":null,"id":"clip_1",)"
            R"("name":"Opening","pan":0.0,"source":{"media_id":"med_1","source_kind":"media"},"source_in_frame":3,)"
            R"("speed":1.0,"start_frame":10,"track_id":"trk_1"})");
  // The zeros in the list must stay integers: 0 may not turn into 0.0 when the grade is written.
  c.grade_json = *parse_value(R"({"exposure":0.5,"lift":[0,0,0.1]})");
  EXPECT_NE(print(to_value(c)).find(R"("grade_json":{"exposure":0.5,"lift":[0,0,0.1]})"), std::string::npos);
}

TEST(ClipJson, RoundTripsThroughBothClipReaders) {
  std::vector<Clip> clips;
  // The same clip is changed step by step, so later entries also carry the earlier changes; the
  // last one still has the gamma grade and the speed of -2.5.
  Clip c = sample_clip();
  clips.push_back(c);
  // An empty grade object is not the same as no grade, and must come back as an object.
  c.grade_json = Value::object();
  clips.push_back(c);
  c.grade_json = *parse_value(R"({"gamma":1.2,"tint":-3})");
  c.source = clip_source::ThreeDScene{"Previs", "Cam A"};
  // The negative start, the zero length and the zero speed have to survive the trip, which shows
  // that reading applies no range limits to them. The same goes for the negative length and speed
  // set below.
  c.start_frame = -5;
  c.duration_frames = 0;
  c.speed = 0.0;
  clips.push_back(c);
  c.source = clip_source::Title{""};
  c.speed = -2.5;
  c.duration_frames = -1;
  clips.push_back(c);
  c.source = clip_source::GraphNode{ids::NodeId("")};
  c.created_by = Actor::human();
  clips.push_back(c);
  c.gain_db = -60.0;
  c.fade_in_frames = 12;
  c.fade_out_frames = 3;
  clips.push_back(c);

  for (const auto& clip : clips) {
    // Only finite clips can make the round trip, so this is settled before anything is written.
    ASSERT_TRUE(check_finite(clip).has_value());
    Value v = to_value(clip);
    auto from_v = from_value<Clip>(v);
    auto from_b = from_buffered<Clip>(to_node(v));
    // These stop the test on a failed read, since the results are dereferenced below.
    ASSERT_TRUE(from_v.has_value()) << from_v.error().message;
    ASSERT_TRUE(from_b.has_value()) << from_b.error().message;
    EXPECT_EQ(*from_v, clip) << print(v);
    EXPECT_EQ(*from_b, clip) << print(v);
  }
}

TEST(ClipJson, Reading) {
  const std::string media = R"({"source_kind":"media","media_id":"med_1"})";
  // In the array form fields go by position, and the first ten are required. Leaving out the null
  // grade makes the created_by object land in the grade's place, where it is accepted; created_by
  // is then missing after 9 elements, hence "invalid length 9". The later positions may be left
  // off from the end, and a nineteenth element is one too many for the 18 fields.
  std::vector<ReadCase> cases = {
      {clip_object(media), ReadPath::Value, nullptr},
      {clip_object(media, R"("speed":2,"grade_json":null)"), ReadPath::Buffered, nullptr},
      {clip_object(media, R"("speed":1,"colour":{"nested":[1,{"x":null}]})"), ReadPath::Value, nullptr},
      {clip_object(media, R"("speed":null)"), ReadPath::Value, "invalid type: null, expected f64"},
      {clip_object(media, R"("speed":"1")"), ReadPath::Value, "invalid type: string \"1\", expected f64"},
      {clip_object(media, R"("grade_json":{})"), ReadPath::Value, "missing field `speed`"},
      {clip_object("null"), ReadPath::Value, "invalid type: null, expected internally tagged enum ClipSource"},
      {clip_object(R"("media")"), ReadPath::Buffered,
       "invalid type: string \"media\", expected internally tagged enum ClipSource"},
      {clip_object(media, R"("speed":1,"speed":2)"), ReadPath::Buffered, "duplicate field `speed`"},
      {R"({"id":"c","track_id":"t","name":"n","source":{"source_kind":"title","text":""},"start_frame":10.0,)"
       R"("duration_frames":1,"source_in_frame":0,"speed":1,"created_by":{"type":"human"}})",
       ReadPath::Value, "invalid type: floating point `10.0`, expected i64"},
      {R"({"id":"c","track_id":"t","name":"n","source":{"source_kind":"title","text":""},)"
       R"("duration_frames":1,"source_in_frame":0,"speed":1,"created_by":{"type":"human"}})",
       ReadPath::Value, "missing field `start_frame`"},
      {R"(["c","t","n",["title","x"],0,1,0,1.0,null,{"type":"human"}])", ReadPath::Buffered, nullptr},
      {R"(["c","t","n",["title","x"],0,1,0,1.0,null,{"type":"human"}])", ReadPath::Value, nullptr},
      {R"(["c","t","n",["title","x"],0,1,0,1.0,{"type":"human"}])", ReadPath::Value,
       "invalid length 9, expected struct Clip with 18 elements"},
      {R"(["c","t","n",["title","x"],0,1,0,1.0,null,{"type":"human"},-6.5,4,0])", ReadPath::Buffered, nullptr},
      {R"(["c","t","n",["title","x"],0,1,0,1.0,null,{"type":"human"},0,0,0,null])", ReadPath::Buffered, nullptr},
      {R"(["c","t","n",["title","x"],0,1,0,1.0,null,{"type":"human"},0,0,0,null,false])", ReadPath::Buffered, nullptr},
      {R"(["c","t","n",["title","x"],0,1,0,1.0,null,{"type":"human"},0,0,0,null,0])", ReadPath::Buffered,
       "invalid type: integer `0`, expected a boolean"},
      {R"(["c","t","n",["title","x"],0,1,0,1.0,null,{"type":"human"},0,0,0,null,true,0])", ReadPath::Buffered, nullptr},
      {R"(["c","t","n",["title","x"],0,1,0,1.0,null,{"type":"human"},0,0,0,null,true,0,"auto",0,0])",
       ReadPath::Buffered, "invalid length 19"},
      {clip_object(media, R"("speed":1,"gain_db":"loud")"), ReadPath::Value,
       "invalid type: string \"loud\", expected f64"},
      {clip_object(media, R"("speed":1,"fade_in_frames":1.5)"), ReadPath::Value,
       "invalid type: floating point `1.5`, expected i64"},
  };
  expect_reads<Clip>(cases);

  // An unknown member is skipped on reading, so it is gone when the clip is written again. The
  // integer 2 is accepted for the floating-point speed.
  auto plain = from_value<Clip>(*parse_value(clip_object(media, R"("speed":2,"colour":"red")")));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->speed, 2.0);
  EXPECT_FALSE(plain->grade_json.has_value());
  EXPECT_NE(print(to_value(*plain)).find(R"("grade_json":null)"), std::string::npos);
  EXPECT_EQ(print(to_value(*plain)).find("colour"), std::string::npos);
  // A clip written before levels and fades existed reads at 0 dB with no fades.
  EXPECT_EQ(plain->gain_db, 0.0);
  EXPECT_EQ(plain->fade_in_frames, 0);
  EXPECT_EQ(plain->fade_out_frames, 0);
  // The gain is given as the integer -6 and must read as -6.0.
  auto levelled = from_value<Clip>(
      *parse_value(clip_object(media, R"("speed":1,"gain_db":-6,"fade_in_frames":24,"fade_out_frames":12)")));
  ASSERT_TRUE(levelled.has_value()) << levelled.error().message;
  EXPECT_EQ(levelled->gain_db, -6.0);
  EXPECT_EQ(levelled->fade_in_frames, 24);
  EXPECT_EQ(levelled->fade_out_frames, 12);
  auto empty_grade = from_value<Clip>(*parse_value(clip_object(media, R"("speed":1,"grade_json":{})")));
  ASSERT_TRUE(empty_grade.has_value());
  // Here the grade must be set and empty, while the clip above, with no grade_json member, leaves
  // it unset.
  ASSERT_TRUE(empty_grade->grade_json.has_value());
  EXPECT_EQ(*empty_grade->grade_json, Value::object());
}

TEST(ClipJson, NonFiniteSpeedIsRefusedByTheCheck) {
  Clip c = sample_clip();
  for (double bad : {NAN, INFINITY, -INFINITY}) {
    c.speed = bad;
    auto r = check_finite(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Validation error: speed must be a finite number");
    // The written form that the check keeps out of the project: it does not read back.
    EXPECT_FALSE(from_value<Clip>(to_value(c)).has_value());
  }
  // The loop ends with negative infinity in speed, so a finite speed is put back before gain_db is
  // tested on its own.
  c.speed = 4.0;
  EXPECT_TRUE(check_finite(c).has_value());
  c.gain_db = NAN;
  auto gain = check_finite(c);
  ASSERT_FALSE(gain.has_value());
  EXPECT_EQ(gain.error().display(), "Validation error: gain_db must be a finite number");
}

TEST(ClipLevels, GainFactorIsSilentAtTheFloor) {
  struct Case {
    double db;
    double factor;
  };
  // Above the floor the factor is 10 to the power of dB/20: -6 gives 10^-0.3, about 0.501, and 24
  // gives 10^1.2, about 15.85. At -60 the formula would still give 0.001, but the result is cut to
  // exactly 0, as it is for lower levels and NaN; -59.9 shows that the cut doesn't start early.
  const Case cases[] = {{0.0, 1.0},          {-6.0, 0.5011872336272722}, {24.0, 15.848931924611133},
                        {-59.9, 0.0010115794542598985}, {-60.0, 0.0},    {-90.0, 0.0},
                        {NAN, 0.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(gain_factor(c.db), c.factor) << c.db;
}

TEST(ClipTiming, SourceAdvanceIsTimelineFramesTimesSpeedRoundedDown) {
  struct Case {
    double speed;
    int64_t frames;
    int64_t advance;
  };
  // Rounding goes down, not toward zero: 3 frames at 0.5 make 1.5 and give 1, while -3 frames make
  // -1.5 and give -2. A negative or NaN speed gives 0, so -1.0 over 20 frames is 0 and not -20.
  const Case cases[] = {
      {1.0, 20, 20},  {2.0, 20, 40},   {0.5, 20, 10}, {0.5, 3, 1},  {0.5, -3, -2},
      {2.0, -5, -10}, {0.0, 20, 0},    {-1.0, 20, 0}, {NAN, 20, 0}, {1.5, 1, 1},
  };
  for (const auto& c : cases) {
    // The sample clip has a source_in_frame of 3, yet 20 frames at speed 1.0 must give 20, so the
    // advance is a distance and not a position in the source.
    Clip clip = sample_clip();
    clip.speed = c.speed;
    EXPECT_EQ(source_advance(clip, c.frames), c.advance) << c.speed << " x " << c.frames;
  }
}

TEST(ClipSourceJson, TextAndValueForms) {
  struct Case {
    ClipSource source;
    const char* text;
    const char* value;
  };
  // The text form puts the tag first and then the variant's fields, while the value form sorts the
  // keys. For a title the two are identical, because source_kind already sorts before text.
  const Case cases[] = {
      {clip_source::Media{ids::MediaId("med_1")}, R"({"source_kind":"media","media_id":"med_1"})",
       R"({"media_id":"med_1","source_kind":"media"})"},
      {clip_source::GraphNode{ids::NodeId("node_1")}, R"({"source_kind":"graph_node","node_id":"node_1"})",
       R"({"node_id":"node_1","source_kind":"graph_node"})"},
      {clip_source::ThreeDScene{"Set", "Cam"}, R"({"source_kind":"three_d_scene","scene_name":"Set","camera_name":"Cam"})",
       R"({"camera_name":"Cam","scene_name":"Set","source_kind":"three_d_scene"})"},
      {clip_source::Title{"plugin:film_grain"}, R"({"source_kind":"title","text":"plugin:film_grain"})",
       R"({"source_kind":"title","text":"plugin:film_grain"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_text(c.source), c.text);
    EXPECT_EQ(print(to_value(c.source)), c.value);
    for (ReadPath p : {ReadPath::Text, ReadPath::Value, ReadPath::Buffered}) {
      // Both key orders are read on all three paths, so a reader can't rely on the tag coming
      // first. In the value form of a media source, media_id arrives before the tag that says
      // which variant it belongs to.
      for (const char* form : {c.text, c.value}) {
        auto back = read_as<ClipSource>(p, form);
        ASSERT_TRUE(back.has_value()) << form << " -> " << back.error().message;
        EXPECT_EQ(*back, c.source) << form;
      }
    }
  }
}

TEST(ClipSourceJson, Reading) {
  // Variant indexes count from 0, so 3 is a title and 4 is out of range. Lengths in array errors
  // leave out the tag: a scene with only its name has length 1, and a title with two texts has
  // length 2. For that same title the text path reports trailing characters instead.
  std::vector<ReadCase> cases = {
      {R"({"media_id":"med_1","source_kind":"media"})", ReadPath::Text, nullptr},
      {R"({"scene_name":"S","source_kind":"three_d_scene","camera_name":"C"})", ReadPath::Text, nullptr},
      {R"({"source_kind":"media","media_id":"med_1","text":"dropped"})", ReadPath::Text, nullptr},
      {R"({"source_kind":"title","text":"t","media_id":"ignored"})", ReadPath::Value, nullptr},
      {R"({"source_kind":"title"})", ReadPath::Text, "missing field `text`"},
      {R"({"source_kind":"three_d_scene","scene_name":"S"})", ReadPath::Value, "missing field `camera_name`"},
      {R"({"media_id":"med_1"})", ReadPath::Text, "missing field `source_kind`"},
      {R"({"source_kind":"Title","text":"t"})", ReadPath::Value,
       "unknown variant `Title`, expected one of `media`, `graph_node`, `three_d_scene`, `title`"},
      {R"({"source_kind":"media","media_id":"a","source_kind":"media"})", ReadPath::Text,
       "duplicate field `source_kind`"},
      {R"({"source_kind":"media","media_id":"a","media_id":"b"})", ReadPath::Buffered, "duplicate field `media_id`"},
      {R"({"source_kind":"media","media_id":7})", ReadPath::Value, "invalid type: integer `7`, expected a string"},
      {R"({"source_kind":"title","text":null})", ReadPath::Value, "invalid type: null, expected a string"},
      // The variant's index is taken only from a buffered object (a command or undo record).
      {R"({"source_kind":3,"text":"t"})", ReadPath::Buffered, nullptr},
      {R"({"source_kind":3,"text":"t"})", ReadPath::Value, "invalid type: integer `3`"},
      {R"({"source_kind":3,"text":"t"})", ReadPath::Text, "invalid type: integer `3`"},
      {R"({"source_kind":4,"text":"t"})", ReadPath::Buffered,
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"source_kind":1.0,"node_id":"n"})", ReadPath::Buffered, "invalid type: floating point `1.0`"},
      {R"({"source_kind":-1,"node_id":"n"})", ReadPath::Buffered, "invalid type: integer `-1`"},
      // The array form: tag first, then exactly the variant's fields.
      {R"(["three_d_scene","Set","Cam"])", ReadPath::Text, nullptr},
      {R"(["three_d_scene","Set","Cam"])", ReadPath::Value, nullptr},
      {R"(["three_d_scene","Set"])", ReadPath::Value,
       "invalid length 1, expected struct variant ClipSource::ThreeDScene with 2 elements"},
      {R"(["media"])", ReadPath::Text, "invalid length 0, expected struct variant ClipSource::Media with 1 element"},
      {R"(["title","a","b"])", ReadPath::Value, "invalid length 2"},
      {R"(["title","a","b"])", ReadPath::Text, "trailing characters"},
      {R"([])", ReadPath::Value, "missing field `source_kind`"},
      {R"([])", ReadPath::Text, "missing field `source_kind`"},
      {R"("media")", ReadPath::Text, "invalid type: string \"media\", expected internally tagged enum ClipSource"},
      {"null", ReadPath::Value, "expected internally tagged enum ClipSource"},
      {"true", ReadPath::Buffered, "expected internally tagged enum ClipSource"},
  };
  expect_reads<ClipSource>(cases);

  // A member belonging to another variant is accepted but not kept, so writing the source again
  // gives only the media fields.
  auto dropped = from_text<ClipSource>(R"({"source_kind":"media","media_id":"med_1","text":"dropped"})");
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(to_text(*dropped), R"({"source_kind":"media","media_id":"med_1"})");
  // Position alone decides the fields here: the scene name comes first and the camera name second.
  EXPECT_EQ(from_text<ClipSource>(R"(["three_d_scene","Set","Cam"])").value(),
            ClipSource(clip_source::ThreeDScene{"Set", "Cam"}));
  // The index is resolved even when it follows the field it governs.
  EXPECT_EQ(from_buffered<ClipSource>(*parse_node(R"({"text":"t","source_kind":3})")).value(),
            ClipSource(clip_source::Title{"t"}));
}

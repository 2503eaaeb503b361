// Project metadata, timelines, tracks, track kinds and markers.
#include <gtest/gtest.h>

#include <cmath>

#include "model_test_support.hpp"
#include "ov/core/model/project.hpp"
#include "ov/core/model/timeline.hpp"

using namespace ov_core;
using namespace ov_core::json;
using namespace ov_core::model;
using namespace ov_test;

namespace {

// Metadata with `logline` and `budget_usd` unset and the review flag at its default of false. The
// 250'000'000 ns are a quarter of a second and print as `.250Z`.
ProjectMeta sample_meta() {
  ProjectMeta m;
  m.id = ids::ProjectId("proj_1");
  m.title = "Night Shift";
  m.spent_usd = 0.0;
  m.created_at = at();
  m.updated_at = at(250'000'000);
  return m;
}

// The smallest object that reads: it leaves out just the two optional keys. The reading test edits
// it by searching for exact pieces of this text, so a change in spelling or spacing here must be
// repeated there.
const char* kMetaObject =
    R"({"id":"proj_1","title":"Night Shift","spent_usd":1.5,"review_before_sending":true,)"
    R"("created_at":"2025-03-01T12:00:00Z","updated_at":"2025-03-01T12:00:00Z"})";

}  // namespace

TEST(ProjectMetaJson, BothFormsKeepNullsAndTheirKeyOrder) {
  ProjectMeta m = sample_meta();
  // Direct text keeps the record's own key order, while the Value form below sorts the keys. Both
  // write unset optionals as null, and a whole amount keeps its fraction as `0.0`.
  EXPECT_EQ(to_text(m),
            R"({"id":"proj_1","title":"Night Shift","logline":null,"budget_usd":null,"spent_usd":0.0,)"
            R"("review_before_sending":false,"created_at":"2025-03-01T12:00:00Z","updated_at":"2025-03-01T12:00:00.250Z"})");
  EXPECT_EQ(print(to_value(m)),
            R"({"budget_usd":null,"created_at":"2025-03-01T12:00:00Z","id":"proj_1","logline":null,)"
            R"("review_before_sending":false,"spent_usd":0.0,"title":"Night Shift","updated_at":"2025-03-01T12:00:00.250Z"})");

  m.logline = "A cook finds a map.";
  m.budget_usd = 250.0;
  m.spent_usd = 12.75;
  // The indented layout the command-line program prints.
  EXPECT_EQ(print(write_node(m), true),
            "{\n  \"id\": \"proj_1\",\n  \"title\": \"Night Shift\",\n  \"logline\": \"A cook finds a map.\",\n"
            "  \"budget_usd\": 250.0,\n  \"spent_usd\": 12.75,\n  \"review_before_sending\": false,\n"
            "  \"created_at\": \"2025-03-01T12:00:00Z\",\n  \"updated_at\": \"2025-03-01T12:00:00.250Z\"\n}");

  // Covers the three reading paths with both optionals set. The buffered read takes the written
  // node as it is, without a pass through text.
  for (const auto& back : {from_value<ProjectMeta>(to_value(m)), from_text<ProjectMeta>(to_text(m)),
                           from_buffered<ProjectMeta>(write_node(m))}) {
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, m);
  }
}

TEST(ProjectMetaJson, Reading) {
  std::string obj = kMetaObject;
  // Returns a copy of the object with the first occurrence of `from` exchanged. `from` has to
  // occur in the text: otherwise `find` gives npos and `replace` throws `std::out_of_range`.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = obj;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Integers are accepted for amounts, but null is refused for `spent_usd` because it is not
  // optional. A repeated `title` is an error on the buffered and text paths. A time without its
  // `Z` ends too early, and the array form needs all 8 places, with null for the unset logline.
  std::vector<ReadCase> cases = {
      {obj, ReadPath::Value, nullptr},
      {replaced(R"("spent_usd":1.5)", R"("spent_usd":0)"), ReadPath::Value, nullptr},
      {replaced(R"("review_before_sending":true,)", ""), ReadPath::Value,
       "missing field `review_before_sending`"},
      {replaced(R"("spent_usd":1.5,)", ""), ReadPath::Value, "missing field `spent_usd`"},
      {replaced(R"("spent_usd":1.5)", R"("spent_usd":null)"), ReadPath::Value, "invalid type: null, expected f64"},
      {replaced(R"("review_before_sending":true)", R"("review_before_sending":1)"), ReadPath::Value,
       "invalid type: integer `1`, expected a boolean"},
      {replaced(R"("title":"Night Shift")", R"("title":"Night Shift","title":"Day")"), ReadPath::Buffered,
       "duplicate field `title`"},
      {replaced(R"("title":"Night Shift")", R"("title":"Night Shift","title":"Day")"), ReadPath::Text,
       "duplicate field `title`"},
      {replaced(R"("created_at":"2025-03-01T12:00:00Z")", R"("created_at":"2025-03-01T12:00:00")"), ReadPath::Value,
       "premature end of input"},
      {R"(["proj_1","T",null,250,0,false,"2025-03-01T12:00:00Z","2025-03-01T12:00:00Z"])", ReadPath::Buffered,
       nullptr},
      {R"(["proj_1","T",null,250,0,false,"2025-03-01T12:00:00Z"])", ReadPath::Value,
       "invalid length 7, expected struct ProjectMeta with 8 elements"},
      {R"("proj_1")", ReadPath::Value, "expected struct ProjectMeta"},
  };
  expect_reads<ProjectMeta>(cases);

  auto plain = from_value<ProjectMeta>(*parse_value(obj));
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->logline.has_value());
  EXPECT_FALSE(plain->budget_usd.has_value());
  // The replacement also slips in a `budget_usd` key. Both amounts arrive as integers, are held as
  // doubles and are written back as 250.0 and 0.0.
  auto ints = from_value<ProjectMeta>(*parse_value(replaced(R"("spent_usd":1.5)", R"("spent_usd":0,"budget_usd":250)")));
  ASSERT_TRUE(ints.has_value());
  EXPECT_EQ(ints->budget_usd, 250.0);
  // Position 1 is right after the opening brace: `budget_usd` sorts before every other key.
  EXPECT_EQ(print(to_value(*ints)).find(R"("budget_usd":250.0)"), 1u);
  EXPECT_NE(print(to_value(*ints)).find(R"("spent_usd":0.0)"), std::string::npos);
}

TEST(ProjectMetaJson, NonFiniteAmountsAreRefusedBeforeTheyReachAWrittenForm) {
  ProjectMeta m = sample_meta();
  // An unset budget passes the check, and so does a finite one; only a budget that is present can
  // be refused.
  EXPECT_TRUE(check_finite(m).has_value());
  m.budget_usd = 100.0;
  EXPECT_TRUE(check_finite(m).has_value());

  struct Case {
    std::optional<double> budget;
    double spent;
    const char* error;
  };
  // The first two rows leave the budget unset, so the error must come from `spent_usd`. In the
  // last row both amounts are NaN and the budget is the one reported, which fixes the order of the
  // checks.
  const Case cases[] = {
      {std::nullopt, NAN, "Validation error: spent_usd must be a finite number"},
      {std::nullopt, INFINITY, "Validation error: spent_usd must be a finite number"},
      {-INFINITY, 0.0, "Validation error: budget_usd must be a finite number"},
      {NAN, NAN, "Validation error: budget_usd must be a finite number"},
  };
  for (const auto& c : cases) {
    m.budget_usd = c.budget;
    m.spent_usd = c.spent;
    auto r = check_finite(m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.error);
  }
  // What the check prevents: the written form no longer reads.
  m.budget_usd.reset();
  // The budget is cleared first because the last row left it at NaN; the failed read is then due
  // to `spent_usd` alone.
  m.spent_usd = NAN;
  EXPECT_FALSE(from_value<ProjectMeta>(to_value(m)).has_value());
}

TEST(TimelineJson, FieldsAndRanges) {
  // The two marks are left out of the initialiser and start empty; they are written as null.
  Timeline t{ids::TimelineId("tl_1"), "Main", 24000, 1001, 1920, 1080, at()};
  EXPECT_EQ(print(to_value(t)),
            R"({"created_at":"2025-03-01T12:00:00Z","fps_den":1001,"fps_num":24000,"height":1080,"id":"tl_1",)"
            R"("mark_in":null,"mark_out":null,"name":"Main","width":1920})");
  auto back = from_value<Timeline>(to_value(t));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
  t.mark_in = 48;
  t.mark_out = 96;
  // `mark_in` and `mark_out` are neighbours in the sorted output, so one search covers both.
  EXPECT_NE(print(to_value(t)).find(R"("mark_in":48,"mark_out":96)"), std::string::npos);
  back = from_value<Timeline>(to_value(t));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);

  // Takes the frame rate as raw text so that spellings such as `24.0` or `2.4e1` reach the parser
  // unchanged. The height of 4294967295 is the largest u32, so each accepted row also tests that
  // limit.
  auto with_fps = [](const std::string& v) {
    return R"({"id":"tl_1","name":"Main","fps_num":)" + v +
           R"(,"fps_den":1,"width":0,"height":4294967295,"created_at":"2025-03-01T12:00:00Z"})";
  };
  // A rate of 0 reads, as only the type's range is checked. 4294967296 is 2^32, one past the
  // limit. Any floating point spelling is refused even when its value is whole, and `2.4e1` is
  // reported as `24.0`. An array may stop after its seventh element because the marks come last;
  // with six, `created_at` is missing and the length error names the full 9.
  std::vector<ReadCase> cases = {
      {with_fps("24"), ReadPath::Value, nullptr},
      {with_fps("0"), ReadPath::Value, nullptr},
      {with_fps("24.0"), ReadPath::Value, "invalid type: floating point `24.0`, expected u32"},
      {with_fps("-1"), ReadPath::Value, "invalid value: integer `-1`, expected u32"},
      {with_fps("4294967296"), ReadPath::Value, "invalid value: integer `4294967296`, expected u32"},
      {with_fps("2.4e1"), ReadPath::Text, "invalid type: floating point `24.0`, expected u32"},
      {R"(["tl_1","Main",24,1,1920,1080])", ReadPath::Value,
       "invalid length 6, expected struct Timeline with 9 elements"},
      // A timeline written before marks existed.
      {R"(["tl_1","Main",24,1,1920,1080,"2025-03-01T12:00:00Z"])", ReadPath::Value, nullptr},
      {R"({"id":"tl_1","name":"Main","fps_num":24,"fps_den":1,"width":0,"height":0,"created_at":"2025-03-01T12:00:00Z",)"
       R"("mark_in":1.5})",
       ReadPath::Value, "invalid type: floating point `1.5`, expected i64"},
  };
  expect_reads<Timeline>(cases);
  // An object without the mark keys must give empty marks, not frame 0.
  auto old = from_value<Timeline>(*parse_value(with_fps("24")));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->mark_in, std::nullopt);
  EXPECT_EQ(old->mark_out, std::nullopt);
}

TEST(TrackJson, FormsOrderAndArray) {
  // The initialiser stops at `muted`, so the output below also fixes the defaults of the remaining
  // members: `sync_lock` true, `locked` and `solo` false, gain and pan 0.0.
  Track t{ids::TrackId("trk_1"), ids::TimelineId("tl_1"), "V1", TrackKind::ThreeD, -3, true};
  EXPECT_EQ(print(to_value(t)),
            R"({"gain_db":0.0,"id":"trk_1","kind":"three_d","locked":false,"muted":true,"name":"V1","order_index":-3,)"
            R"("pan":0.0,"solo":false,"sync_lock":true,"timeline_id":"tl_1"})");
  EXPECT_EQ(to_text(t), R"({"id":"trk_1","timeline_id":"tl_1","name":"V1","kind":"three_d","order_index":-3,"muted":true,)"
                        R"("sync_lock":true,"locked":false,"gain_db":0.0,"solo":false,"pan":0.0})");
  auto back = from_value<Track>(to_value(t));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
  // These values all differ from the defaults, so a reader that ignored the keys and fell back
  // would fail the comparison.
  t.sync_lock = false;
  t.locked = true;
  t.gain_db = -3.5;
  t.solo = true;
  back = from_value<Track>(to_value(t));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);

  // The first six array places are required and the other five may be cut off at the end, yet the
  // length error names all 11. The seventh place is `sync_lock`, which is why a 1 there is refused
  // as a boolean. With twelve elements the Value path reports the length, while the text path
  // stops at the extra element as trailing characters. The order index takes the whole i32 range,
  // and 2147483648 is one past it.
  std::vector<ReadCase> cases = {
      // Tracks written before the flags and level existed.
      {R"(["trk_1","tl_1","V1","video",0,false])", ReadPath::Value, nullptr},
      {R"(["trk_1","tl_1","V1","video",0,false])", ReadPath::Text, nullptr},
      {R"(["trk_1","tl_1","V1","video",0])", ReadPath::Value, "invalid length 5, expected struct Track with 11 elements"},
      {R"(["trk_1","tl_1","V1","video",0,false,1])", ReadPath::Value, "invalid type: integer `1`, expected a boolean"},
      {R"(["trk_1","tl_1","V1","video",0,false,false,true,-3,true])", ReadPath::Value, nullptr},
      {R"(["trk_1","tl_1","V1","video",0,false,false,true,-3,true,1])", ReadPath::Value, nullptr},
      {R"(["trk_1","tl_1","V1","video",0,false,false,true,-3,true,1,2])", ReadPath::Value, "invalid length 12"},
      {R"(["trk_1","tl_1","V1","video",0,false,false,true,-3,true,1,2])", ReadPath::Text, "trailing characters"},
      {R"({"id":"t","timeline_id":"l","name":"n","kind":"sfx","order_index":2147483647,"muted":false})",
       ReadPath::Value, nullptr},
      {R"({"id":"t","timeline_id":"l","name":"n","kind":"sfx","order_index":-2147483648,"muted":false})",
       ReadPath::Value, nullptr},
      {R"({"id":"t","timeline_id":"l","name":"n","kind":"sfx","order_index":2147483648,"muted":false})",
       ReadPath::Value, "invalid value: integer `2147483648`, expected i32"},
      {R"({"id":"t","timeline_id":"l","name":"n","kind":"Video","order_index":0,"muted":false})", ReadPath::Value,
       "unknown variant `Video`"},
      {R"({"id":"t","timeline_id":"l","name":"n","kind":"sfx","order_index":0,"muted":false,"solo":1})",
       ReadPath::Value, "invalid type: integer `1`, expected a boolean"},
  };
  expect_reads<Track>(cases);
  // The object form has the same fallbacks as the short array. `sync_lock` is the one to watch,
  // since its default is true and not the usual false.
  auto old = from_value<Track>(
      *parse_value(R"({"id":"t","timeline_id":"l","name":"n","kind":"sfx","order_index":0,"muted":false})"));
  ASSERT_TRUE(old.has_value());
  EXPECT_TRUE(old->sync_lock);
  EXPECT_FALSE(old->locked);
  EXPECT_EQ(old->gain_db, 0.0);
  EXPECT_FALSE(old->solo);
}

TEST(TrackKindJson, EveryNameRoundTripsAsQuotedText) {
  // Pairs each kind with its JSON name. `ThreeD` becomes `three_d`, with the number spelled out.
  const std::pair<TrackKind, const char*> all[] = {
      {TrackKind::Plugins, "plugins"},   {TrackKind::Titles, "titles"},     {TrackKind::Video, "video"},
      {TrackKind::ThreeD, "three_d"},    {TrackKind::Dialogue, "dialogue"}, {TrackKind::Audio, "audio"},
      {TrackKind::Music, "music"},       {TrackKind::Sfx, "sfx"},           {TrackKind::Ambience, "ambience"},
      {TrackKind::Narration, "narration"}, {TrackKind::Captions, "captions"}};
  for (const auto& [kind, name] : all) {
    std::string quoted = std::string("\"") + name + "\"";
    EXPECT_EQ(to_text(kind), quoted);
    EXPECT_EQ(to_value(kind), Value(name));
    auto back = from_text<TrackKind>(quoted);
    ASSERT_TRUE(back.has_value()) << name;
    EXPECT_EQ(*back, kind);
  }
  // The two quotes count: `sfx` gives 3 + 2 = 5 and `dialogue` gives 8 + 2 = 10.
  EXPECT_EQ(to_text(TrackKind::Sfx).size(), 5u);
  EXPECT_EQ(to_text(TrackKind::Dialogue).size(), 10u);
}

TEST(TrackKindJson, Reading) {
  // The object form needs exactly one key. With null it reads on the text and value paths; an
  // empty object as the value reads on the buffered path but is an invalid type on the other two.
  // Names are matched with their case, so `Video` and `SFX` are unknown.
  std::vector<ReadCase> cases = {
      {R"("three_d")", ReadPath::Text, nullptr},
      {R"({"sfx":null})", ReadPath::Text, nullptr},
      {R"({"sfx":null})", ReadPath::Value, nullptr},
      {R"({"sfx":{}})", ReadPath::Buffered, nullptr},
      {R"({"sfx":{}})", ReadPath::Text, "invalid type"},
      {R"({"sfx":{}})", ReadPath::Value, "invalid type"},
      {R"({"sfx":null,"music":null})", ReadPath::Value, "expected"},
      {R"("Video")", ReadPath::Text,
       "unknown variant `Video`, expected one of `plugins`, `titles`, `video`, `three_d`, `dialogue`, `audio`, "
       "`music`, `sfx`, `ambience`, `narration`, `captions`"},
      {R"("3D Rail")", ReadPath::Value, "unknown variant `3D Rail`"},
      {R"("SFX")", ReadPath::Buffered, "unknown variant `SFX`"},
      {"3", ReadPath::Value, "invalid type: integer `3`, expected enum TrackKind"},
  };
  expect_reads<TrackKind>(cases);
  EXPECT_EQ(from_text<TrackKind>(R"({"sfx":null})").value(), TrackKind::Sfx);
}

TEST(MarkerJson, UncheckedFramesAndExtraKeys) {
  // Frames are stored without any range check: negative ones, one beyond 32 bits (2^40) and both
  // ends of int64 must come back exactly. The extremes would show any detour through a double,
  // which cannot hold INT64_MAX.
  for (int64_t frame : {int64_t{-10}, int64_t{0}, int64_t{1} << 40, INT64_MAX, INT64_MIN}) {
    Marker m{ids::MarkerId("mkr_1"), ids::TimelineId("tl_1"), frame, "Beat", "#4a9eff", at()};
    auto back = from_value<Marker>(to_value(m));
    ASSERT_TRUE(back.has_value()) << frame;
    EXPECT_EQ(*back, m);
  }
  // The colour is free text and is not checked, and an empty label is fine. The unknown `pinned`
  // key is skipped together with its nested content and is gone when the marker is written again.
  auto m = from_value<Marker>(*parse_value(
      R"({"id":"mkr_1","timeline_id":"tl_1","frame":-10,"label":"","color":"not a colour",)"
      R"("pinned":{"deep":[1,2]},"created_at":"2025-03-01T12:00:00Z"})"));
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->color, "not a colour");
  EXPECT_EQ(print(to_value(*m)),
            R"({"color":"not a colour","created_at":"2025-03-01T12:00:00Z","frame":-10,"id":"mkr_1","label":"",)"
            R"("timeline_id":"tl_1"})");
  // A frame of 1.0 is refused although it is a whole number, because a floating point spelling
  // does not count as an integer.
  EXPECT_FALSE(from_value<Marker>(*parse_value(R"({"id":"m","timeline_id":"t","frame":1.0,"label":"","color":"",)"
                                               R"("created_at":"2025-03-01T12:00:00Z"})"))
                   .has_value());
}

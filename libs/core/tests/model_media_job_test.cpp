// Containers, media items, their enumerations, and asynchronous jobs.
#include <gtest/gtest.h>

#include <cmath>

#include "model_test_support.hpp"
#include "ov/core/model/job.hpp"
#include "ov/core/model/media.hpp"

using namespace ov_core;
using namespace ov_core::json;
using namespace ov_core::model;
using namespace ov_test;

namespace {

// Every value of a unit enumeration: its JSON string and its display name.
template <class E>
struct EnumRow {
  E value;
  const char* json;
  const char* display;
};

// Checks one enumeration in both directions: each row's value must write as its quoted JSON
// string, give its display name, and read back on the three paths. N is deduced from the table, so
// callers pass the array itself and not a pointer.
template <class E, size_t N>
void expect_enum_names(const EnumRow<E> (&rows)[N]) {
  // Compares the row count with the enumeration's own name table, so a value added there without a
  // row here fails instead of going unchecked. A failed ASSERT leaves only this helper; the
  // calling test goes on with its next table.
  ASSERT_EQ(N, EnumNames<E>::names.size());
  for (const auto& r : rows) {
    std::string quoted = std::string("\"") + r.json + "\"";
    EXPECT_EQ(to_text(r.value), quoted);
    EXPECT_EQ(to_value(r.value), Value(r.json));
    EXPECT_EQ(enum_display(r.value), r.display);
    for (ReadPath p : {ReadPath::Text, ReadPath::Value, ReadPath::Buffered}) {
      // Reading from the quoted text makes the three paths start from the same input; `back` must
      // hold a value before it is dereferenced below.
      auto back = read_as<E>(p, quoted);
      ASSERT_TRUE(back.has_value()) << quoted;
      EXPECT_EQ(*back, r.value);
      // Display names are never read, except where they equal no JSON string at all.
      EXPECT_FALSE(read_as<E>(p, std::string("\"") + r.display + "\"").has_value()) << r.display;
    }
  }
}

// A queued job with node, prompt, output, error and both remote fields left unset, so tests can
// see how absent values are written. Tests compare whole printed strings against it, so a changed
// value here must be changed in those strings too.
AsyncJob sample_job() {
  AsyncJob j;
  j.id = ids::JobId("job_1");
  j.provider_id = "fal";
  j.model_id = "flux";
  j.inputs_json = *parse_value(R"({"size":"1024x1024","steps":30})");
  j.quoted_cost_usd = 0.35;
  j.status = JobStatus::Queued;
  // 0.05 has no exact binary form, so the float and its widening to double print differently; the
  // written-form test depends on that.
  j.progress = 0.05f;
  j.requested_by = Actor::agent("a1");
  j.created_at = at();
  // 1'000'000 ns is one millisecond, which shows up as `12:00:00.001Z`, while `created_at` has no
  // fraction at all. It also keeps the two timestamps distinguishable.
  j.updated_at = at(1'000'000);
  return j;
}

}  // namespace

TEST(MediaEnums, NamesAndDisplayNames) {
  const EnumRow<ContainerKind> containers[] = {
      {ContainerKind::Free, "free", "Free"},    {ContainerKind::Character, "character", "Character"},
      {ContainerKind::Place, "place", "Place"}, {ContainerKind::Prop, "prop", "Prop"},
      {ContainerKind::Scene, "scene", "Scene"}, {ContainerKind::Shot, "shot", "Shot"}};
  expect_enum_names(containers);
  const EnumRow<MediaKind> kinds[] = {{MediaKind::Image, "image", "Image"},
                                      {MediaKind::Video, "video", "Video"},
                                      {MediaKind::Audio, "audio", "Audio"},
                                      {MediaKind::Model3D, "model3_d", "Model3D"},
                                      {MediaKind::Other, "other", "Other"}};
  expect_enum_names(kinds);
  const EnumRow<CurationRating> ratings[] = {{CurationRating::None, "none", "None"},
                                             {CurationRating::Like, "like", "Like"},
                                             {CurationRating::Dislike, "dislike", "Dislike"},
                                             {CurationRating::Pick, "pick", "Pick"}};
  expect_enum_names(ratings);
  const EnumRow<JobStatus> statuses[] = {{JobStatus::PendingApproval, "pending_approval", "PendingApproval"},
                                         {JobStatus::Queued, "queued", "Queued"},
                                         {JobStatus::Running, "running", "Running"},
                                         {JobStatus::Completed, "completed", "Completed"},
                                         {JobStatus::Failed, "failed", "Failed"},
                                         {JobStatus::Cancelled, "cancelled", "Cancelled"}};
  expect_enum_names(statuses);

  // The lengths include the two quotes: `dislike` has 7 letters and gives 9, `character` has 9 and
  // gives 11, `pending_approval` has 16 and gives 18.
  EXPECT_EQ(to_text(CurationRating::Dislike).size(), 9u);
  EXPECT_EQ(to_text(ContainerKind::Character).size(), 11u);
  EXPECT_EQ(to_text(JobStatus::PendingApproval).size(), 18u);
}

TEST(MediaEnums, UnknownNamesListTheValidOnes) {
  // Each error is matched as a part of the message, so a row may give the full list of names or
  // just its beginning. The near misses `model_3d` and `model3d` show that the spelling `model3_d`
  // is matched exactly; an object with that name as its only key and null as its value is read as
  // well.
  std::vector<ReadCase> cases = {
      {R"("Model3D")", ReadPath::Text,
       "unknown variant `Model3D`, expected one of `image`, `video`, `audio`, `model3_d`, `other`"},
      {R"("model_3d")", ReadPath::Value, "unknown variant `model_3d`"},
      {R"("model3d")", ReadPath::Buffered, "unknown variant `model3d`"},
      {R"({"model3_d":null})", ReadPath::Text, nullptr},
  };
  expect_reads<MediaKind>(cases);
  std::vector<ReadCase> ratings = {
      {R"("love")", ReadPath::Text, "unknown variant `love`, expected one of `none`, `like`, `dislike`, `pick`"}};
  expect_reads<CurationRating>(ratings);
  std::vector<ReadCase> containers = {
      {R"("world")", ReadPath::Value,
       "unknown variant `world`, expected one of `free`, `character`, `place`, `prop`, `scene`, `shot`"}};
  expect_reads<ContainerKind>(containers);
  // The object form with an empty object as its value, `{"queued":{}}`, is accepted here on the
  // buffered path. A bare number is refused by naming the enumeration, not by listing its values.
  std::vector<ReadCase> statuses = {
      {R"("Queued")", ReadPath::Value,
       "unknown variant `Queued`, expected one of `pending_approval`, `queued`, `running`, `completed`, `failed`, "
       "`cancelled`"},
      {R"({"queued":{}})", ReadPath::Buffered, nullptr},
      {"1", ReadPath::Text, "invalid type: integer `1`, expected enum JobStatus"},
  };
  expect_reads<JobStatus>(statuses);
}

TEST(ContainerJson, FormsAndReading) {
  Container c{ids::ContainerId("ctr_1"), "Mara", ContainerKind::Character, std::nullopt, std::nullopt,
              Actor::human(), at()};
  // Going through a Value prints the keys in alphabetical order, so `created_at` comes first
  // although `id` is the first member. The unset parent and recipe stay in the output as null.
  EXPECT_EQ(print(to_value(c)),
            R"({"created_at":"2025-03-01T12:00:00Z","created_by":{"type":"human"},"id":"ctr_1","kind":"character",)"
            R"("name":"Mara","parent_id":null,"recipe_id":null})");
  c.parent_id = ids::ContainerId("ctr_0");
  c.recipe_id = "portrait";
  // The printed form above covered both optionals as null; this round trip covers them with
  // values.
  auto back = from_value<Container>(to_value(c));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);

  // `parent_id` and `recipe_id` may be missing from an object, but `created_by` may not. The array
  // form goes by position, so the two unset optionals need explicit nulls there, and six elements
  // fail on length before any field is named as missing.
  std::vector<ReadCase> cases = {
      {R"({"id":"c","name":"n","kind":"shot","created_by":{"type":"human"},"created_at":"2025-03-01T12:00:00Z"})",
       ReadPath::Value, nullptr},
      {R"({"id":"c","name":"n","kind":"Shot","created_by":{"type":"human"},"created_at":"2025-03-01T12:00:00Z"})",
       ReadPath::Value, "unknown variant `Shot`"},
      {R"({"id":"c","name":"n","kind":"shot","created_at":"2025-03-01T12:00:00Z"})", ReadPath::Value,
       "missing field `created_by`"},
      {R"(["c","n","shot",null,null,{"type":"human"},"2025-03-01T12:00:00Z"])", ReadPath::Value, nullptr},
      {R"(["c","n","shot",null,null,{"type":"human"}])", ReadPath::Value,
       "invalid length 6, expected struct Container with 7 elements"},
  };
  expect_reads<Container>(cases);
  // Reuses the first row above, the object without the two optional keys, so that row has to stay
  // first. Absent keys must read as empty optionals.
  auto bare = from_value<Container>(*parse_value(std::string(cases[0].text)));
  EXPECT_FALSE(bare->parent_id.has_value());
  EXPECT_FALSE(bare->recipe_id.has_value());
}

TEST(MediaItemJson, FormsAndReading) {
  MediaItem m{ids::MediaId("med_1"), "media/imports/door.glb", MediaKind::Model3D, std::nullopt, true,
              CurationRating::None, Actor::agent("a1"), at()};
  // `unseen` and `rating` are written even at their plain values, and `batch_id` is written as
  // null when the item belongs to no batch.
  EXPECT_EQ(print(to_value(m)),
            R"({"batch_id":null,"created_at":"2025-03-01T12:00:00Z","created_by":{"id":"a1","type":"agent"},)"
            R"("id":"med_1","kind":"model3_d","rating":"none","rel_path":"media/imports/door.glb","unseen":true})");
  m.batch_id = ids::BatchId("batch_1");
  m.rating = CurationRating::Pick;
  auto back = from_value<MediaItem>(to_value(m));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);

  // Builds an item object with the given text spliced in before `rating`. The argument has to
  // bring its own trailing comma; an empty argument still leaves valid JSON, just without
  // `unseen`.
  auto item = [](const std::string& unseen) {
    return R"({"id":"m","rel_path":"a.png","kind":"image",)" + unseen +
           R"("rating":"like","created_by":{"type":"human"},"created_at":"2025-03-01T12:00:00Z"})";
  };
  // `unseen` has no fallback: leaving it out is an error, and 1 is not taken for true. `batch_id`
  // can be left out, but when present with a number it is refused.
  std::vector<ReadCase> cases = {
      {item(R"("unseen":false,)"), ReadPath::Value, nullptr},
      {item(""), ReadPath::Value, "missing field `unseen`"},
      {item(R"("unseen":1,)"), ReadPath::Value, "invalid type: integer `1`, expected a boolean"},
      {item(R"("unseen":false,"batch_id":3,)"), ReadPath::Value, "invalid type: integer `3`, expected a string"},
      {R"(["m","a.png","image",null,false,"like",{"type":"human"},"2025-03-01T12:00:00Z"])", ReadPath::Value, nullptr},
  };
  expect_reads<MediaItem>(cases);
}

TEST(BinBatch, PlainRecord) {
  // Only copying, equality and the generated id are checked here, with no JSON form involved.
  BinBatch b{ids::BatchId::new_id(), "Take 2", Actor::human(), at()};
  BinBatch copy = b;
  EXPECT_EQ(copy, b);
  // `rfind` with position 0 can match only at the very start, so this is a prefix test; the rest
  // of the id is generated and is not compared.
  EXPECT_EQ(b.id.str().rfind("batch_", 0), 0u);
}

TEST(AsyncJobJson, RemoteFieldsAreLeftOutWhenAbsent) {
  AsyncJob j = sample_job();
  // The Value form holds `progress` as a double, so 0.05f appears widened as 0.05000000074505806.
  // The direct text form below prints the float itself as 0.05. Neither output has a key for the
  // two remote fields, while other unset fields such as `node_id` appear as null.
  EXPECT_EQ(print(to_value(j)),
            R"({"created_at":"2025-03-01T12:00:00Z","error_message":null,"id":"job_1",)"
            R"("inputs_json":{"size":"1024x1024","steps":30},"model_id":"flux","node_id":null,"output_media_id":null,)"
            R"("progress":0.05000000074505806,"prompt_as_sent":null,"provider_id":"fal","quoted_cost_usd":0.35,)"
            R"("requested_by":{"id":"a1","type":"agent"},"status":"queued","updated_at":"2025-03-01T12:00:00.001Z"})");
  EXPECT_EQ(to_text(j),
            R"({"id":"job_1","node_id":null,"provider_id":"fal","model_id":"flux","prompt_as_sent":null,)"
            R"("inputs_json":{"size":"1024x1024","steps":30},"quoted_cost_usd":0.35,"status":"queued","progress":0.05,)"
            R"("output_media_id":null,"error_message":null,"requested_by":{"type":"agent","id":"a1"},)"
            R"("created_at":"2025-03-01T12:00:00Z","updated_at":"2025-03-01T12:00:00.001Z"})");

  // Sets one remote field first to show that each is left out on its own: the request id appears
  // while `status_url` is still missing.
  j.external_request_id = "req-9";
  std::string one = print(to_value(j));
  EXPECT_NE(one.find(R"("external_request_id":"req-9")"), std::string::npos);
  EXPECT_EQ(one.find("status_url"), std::string::npos);
  j.status_url = "https://queue.example/req-9";
  // In direct text the remote fields have a fixed place between `error_message` and
  // `requested_by`, which is also where the array form expects them.
  EXPECT_NE(to_text(j).find(R"("error_message":null,"external_request_id":"req-9","status_url":"https://queue.example/req-9","requested_by")"),
            std::string::npos);

  for (ReadPath p : {ReadPath::Value, ReadPath::Text, ReadPath::Buffered}) {
    // The input is the printed Value form with the widened progress digits, so this also proves
    // that 0.05000000074505806 narrows back to exactly 0.05f.
    auto back = read_as<AsyncJob>(p, print(to_value(j)));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, j);
    EXPECT_EQ(back->progress, 0.05f);
  }
}

TEST(AsyncJobJson, Reading) {
  // `with` and `without` each edit a fresh copy of this object, so no row sees the change made by
  // another. `with` also adds a key that is not there yet, which the remote fields need because
  // the sample leaves them out.
  Value full = to_value(sample_job());
  auto with = [&](const char* key, const char* json_text) {
    Value v = full;
    v[key] = *parse_value(json_text);
    return print(v);
  };
  auto without = [&](const char* key) {
    Value v = full;
    v.erase(key);
    return print(v);
  };
  // 1e39 is a valid double but exceeds the largest float, about 3.4e38, and is refused instead of
  // becoming infinity. The object with only `id` reports `provider_id` and not `node_id`, since
  // the latter may be absent.
  std::vector<ReadCase> cases = {
      {with("external_request_id", "null"), ReadPath::Value, nullptr},
      {with("inputs_json", "null"), ReadPath::Value, nullptr},
      {without("inputs_json"), ReadPath::Value, "missing field `inputs_json`"},
      {without("progress"), ReadPath::Value, "missing field `progress`"},
      {without("requested_by"), ReadPath::Value, "missing field `requested_by`"},
      {with("progress", "1"), ReadPath::Value, nullptr},
      {with("progress", "null"), ReadPath::Value, "invalid type: null, expected f32"},
      {with("progress", "1e39"), ReadPath::Value, "invalid value: floating point"},
      {with("quoted_cost_usd", "3"), ReadPath::Value, nullptr},
      {with("status", R"("Queued")"), ReadPath::Value, "unknown variant `Queued`"},
      {with("status_url", "42"), ReadPath::Value, "invalid type: integer `42`, expected a string"},
      {R"({"id":"job_1"})", ReadPath::Value, "missing field `provider_id`"},
  };
  expect_reads<AsyncJob>(cases);

  // A null remote field reads as unset and is then written without its key, so null and absent
  // become the same after one round trip.
  auto nulled = from_value<AsyncJob>(*parse_value(with("external_request_id", "null")));
  ASSERT_TRUE(nulled.has_value());
  EXPECT_FALSE(nulled->external_request_id.has_value());
  EXPECT_EQ(print(to_value(*nulled)).find("external_request_id"), std::string::npos);
  // For `inputs_json` null is a real value: it is kept as a JSON null and written back, whereas
  // leaving the key out is an error.
  EXPECT_TRUE(from_value<AsyncJob>(*parse_value(with("inputs_json", "null")))->inputs_json.is_null());
  EXPECT_NE(print(to_value(*from_value<AsyncJob>(*parse_value(with("inputs_json", "null"))))).find(R"("inputs_json":null)"),
            std::string::npos);
  EXPECT_EQ(from_value<AsyncJob>(*parse_value(with("progress", "1")))->progress, 1.0f);
  EXPECT_EQ(from_value<AsyncJob>(*parse_value(with("quoted_cost_usd", "3")))->quoted_cost_usd, 3.0);

  // The array form has all sixteen places, the two remote fields included.
  Value arr = Value::array();
  // Positions follow the order of the direct text form: these 11 keys, the two remote fields, then
  // three more, 16 in all.
  for (const char* key : {"id", "node_id", "provider_id", "model_id", "prompt_as_sent", "inputs_json", "quoted_cost_usd",
                          "status", "progress", "output_media_id", "error_message"})
    arr.push_back(full[key]);
  // The two remote places are filled by hand because `full` has no such keys.
  arr.push_back(nullptr);
  arr.push_back(nullptr);
  for (const char* key : {"requested_by", "created_at", "updated_at"}) arr.push_back(full[key]);
  auto from_arr = from_value<AsyncJob>(arr);
  ASSERT_TRUE(from_arr.has_value()) << from_arr.error().message;
  EXPECT_EQ(*from_arr, sample_job());
  // Dropping `updated_at` leaves 15 elements, and the error speaks of the length, not of a missing
  // field.
  arr.erase(arr.size() - 1);
  EXPECT_NE(error_of(from_value<AsyncJob>(arr)).find("invalid length 15, expected struct AsyncJob with 16 elements"),
            std::string::npos);
}

TEST(AsyncJobJson, NonFiniteCostOrProgressIsRefused) {
  AsyncJob j = sample_job();
  EXPECT_TRUE(check_finite(j).has_value());
  struct Case {
    double cost;
    float progress;
    const char* error;
  };
  // Each row has one bad number, so the error must name exactly that field. Infinity and NaN are
  // both refused.
  const Case cases[] = {
      {NAN, 0.0f, "Validation error: quoted_cost_usd must be a finite number"},
      {1.0, INFINITY, "Validation error: progress must be a finite number"},
      {1.0, NAN, "Validation error: progress must be a finite number"},
  };
  for (const auto& c : cases) {
    // Both numbers are set for every row, so nothing carries over from the row before.
    j.quoted_cost_usd = c.cost;
    j.progress = c.progress;
    auto r = check_finite(j);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.error);
    // Shows why the check matters: a job holding such a number can still be turned into a Value,
    // but that Value does not read back.
    EXPECT_FALSE(from_value<AsyncJob>(to_value(j)).has_value());
  }
}

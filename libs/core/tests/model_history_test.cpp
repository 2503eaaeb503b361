// History entries, review notes and pending feedback.
#include <gtest/gtest.h>

#include "model_test_support.hpp"
#include "ov/core/model/history.hpp"

using namespace ov_core;
using namespace ov_core::json;
using namespace ov_core::model;
using namespace ov_test;

namespace {

// Pins the JSON form of three records: history entries with their forward and inverse commands,
// review notes, and feedback with an optional time of sending. Records are written as a value tree
// and compared with exact text; entries and feedback are also read back and compared as a whole.
// The entry built here feeds most of the history tests, and the reading test turns it into a value
// once, then edits copies of it, one key at a time, to make its inputs.
HistoryEntry sample_entry() {
  HistoryEntry e;
  e.id = ids::HistoryEntryId("hist_1");
  e.seq = 12;
  e.undo_batch_id = ids::UndoBatchId("ubatch_1");
  e.actor = Actor::agent("a1");
  e.command_name = "add_marker";
  e.summary = "Added marker 'Beat' at frame 10";
  e.forward_json = *parse_value(R"({"command":"add_marker","frame":10,"label":"Beat"})");
  // Nested arrays and keys out of order (b before a) show what a value keeps: arrays hold their
  // order, while object keys come out sorted.
  e.inverse_json = *parse_value(R"({"inverse":"delete_marker","ids":[["a",1],[2.5,null]],"z":{"b":1,"a":2}})");
  e.reverted = false;
  // The argument is in nanoseconds: 123456000 prints as .123456, and a call without one prints no
  // fraction.
  e.created_at = at(123'456'000);
  return e;
}

// An entry given by position, with no keys: id, seq, undo batch, actor, command name, summary,
// forward, inverse, reverted, created_at. The forward command, seventh, is null.
const char* kEntryArray =
    R"(["hist_1",12,"ubatch_1",{"type":"human"},"add_marker","s",null,{"inverse":"x"},true,"2025-03-01T12:00:00Z"])";

}  // namespace

TEST(HistoryEntryJson, ValueFormHoldsCommandsAsValues) {
  HistoryEntry e = sample_entry();
  EXPECT_EQ(print(to_value(e)),
            R"({"actor":{"id":"a1","type":"agent"},"command_name":"add_marker",)"
            R"("created_at":"2025-03-01T12:00:00.123456Z",)"
            R"("forward_json":{"command":"add_marker","frame":10,"label":"Beat"},"id":"hist_1",)"
            R"("inverse_json":{"ids":[["a",1],[2.5,null]],"inverse":"delete_marker","z":{"a":2,"b":1}},)"
            R"("reverted":false,"seq":12,"summary":"Added marker 'Beat' at frame 10","undo_batch_id":"ubatch_1"})");
  auto back = from_value<HistoryEntry>(to_value(e));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, e);

  // A null command is a value, not an absent field, so its key must still be written.
  e.forward_json = nullptr;
  e.inverse_json = nullptr;
  std::string printed = print(to_value(e));
  EXPECT_NE(printed.find(R"("forward_json":null)"), std::string::npos);
  EXPECT_NE(printed.find(R"("inverse_json":null)"), std::string::npos);
  auto nulls = from_value<HistoryEntry>(to_value(e));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_TRUE(nulls->forward_json.is_null());
}

TEST(HistoryEntryJson, Reading) {
  Value full = to_value(sample_entry());
  // Both helpers change a copy, so full stays whole for the next case. This one makes a missing
  // field; the next swaps in parsed JSON, which may be of the wrong type.
  auto without = [&](const char* key) {
    Value v = full;
    v.erase(key);
    return print(v);
  };
  auto with = [&](const char* key, const char* json_text) {
    Value v = full;
    v[key] = *parse_value(json_text);
    return print(v);
  };
  // seq is a signed 64-bit integer: -12 reads, 12.0 is refused though its value is whole, and
  // 9223372036854775808 is one past the maximum. The command fields accept null or a plain string,
  // but their keys must be there.
  std::vector<ReadCase> cases = {
      {print(full), ReadPath::Value, nullptr},
      {with("seq", "-12"), ReadPath::Value, nullptr},
      {with("seq", "12.0"), ReadPath::Value, "invalid type: floating point `12.0`, expected i64"},
      {with("seq", "9223372036854775808"), ReadPath::Value, "invalid value"},
      {with("forward_json", "null"), ReadPath::Value, nullptr},
      {with("inverse_json", "\"text\""), ReadPath::Value, nullptr},
      {without("forward_json"), ReadPath::Value, "missing field `forward_json`"},
      {without("inverse_json"), ReadPath::Value, "missing field `inverse_json`"},
      {without("reverted"), ReadPath::Value, "missing field `reverted`"},
      {with("actor", R"({"type":"robot"})"), ReadPath::Value, "unknown variant `robot`"},
      {with("undo_batch_id", "7"), ReadPath::Value, "invalid type: integer `7`, expected a string"},
      {kEntryArray, ReadPath::Value, nullptr},
      {R"(["hist_1",12,"ubatch_1",{"type":"human"},"add_marker","s",null,{},true])", ReadPath::Value,
       "invalid length 9, expected struct HistoryEntry with 10 elements"},
      {"[]", ReadPath::Value, "invalid length 0, expected struct HistoryEntry with 10 elements"},
  };
  expect_reads<HistoryEntry>(cases);

  auto arr = from_value<HistoryEntry>(*parse_value(kEntryArray));
  ASSERT_TRUE(arr.has_value());
  EXPECT_TRUE(arr->actor.is_human());
  EXPECT_TRUE(arr->forward_json.is_null());
  EXPECT_TRUE(arr->reverted);
  // The hub's history list: an array of entries, read back as a whole.
  auto list = from_value<std::vector<HistoryEntry>>(Value::array({to_value(sample_entry()), *parse_value(kEntryArray)}));
  // The first element is an object and the second an array, so one list may mix the two forms.
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 2u);
}

TEST(ReviewNoteJson, WrittenForm) {
  // The frame is signed, and -4 is written as it stands.
  ReviewNote n{ids::ReviewNoteId("note_1"), ids::TimelineId("tl_1"), -4, "Too dark", ReviewNoteStatus::Open,
               Actor::human(), std::nullopt, at()};
  EXPECT_EQ(print(to_value(n)),
            R"({"author":{"type":"human"},"created_at":"2025-03-01T12:00:00Z","frame":-4,"id":"note_1",)"
            R"("status":"open","text":"Too dark","timeline_id":"tl_1","verdict_model":null})");
  n.author = Actor::agent("critic");
  n.verdict_model = "v2";
  n.status = ReviewNoteStatus::Declined;
  std::string printed = print(to_value(n));
  EXPECT_NE(printed.find(R"("author":{"id":"critic","type":"agent"})"), std::string::npos);
  EXPECT_NE(printed.find(R"("verdict_model":"v2")"), std::string::npos);
  EXPECT_NE(printed.find(R"("status":"declined")"), std::string::npos);

  const std::pair<ReviewNoteStatus, const char*> statuses[] = {{ReviewNoteStatus::Open, "\"open\""},
                                                               {ReviewNoteStatus::Addressed, "\"addressed\""},
                                                               {ReviewNoteStatus::Declined, "\"declined\""}};
  for (const auto& [s, text] : statuses) {
    EXPECT_EQ(to_text(s), text);
    EXPECT_EQ(from_text<ReviewNoteStatus>(text).value(), s);
  }
  // Six characters because the quotes count: the text form is a JSON string, not the bare word.
  EXPECT_EQ(to_text(ReviewNoteStatus::Open).size(), 6u);
}

TEST(PendingFeedbackJson, SentAtIsNullUntilSent) {
  PendingFeedback f{ids::FeedbackId("fb_1"), std::string(kFeedbackTargetMediaItem), "med_1", "Rated med_1 as Like",
                    at(), std::nullopt};
  EXPECT_EQ(print(to_value(f)),
            R"({"created_at":"2025-03-01T12:00:00Z","id":"fb_1","sent_at":null,"summary":"Rated med_1 as Like",)"
            R"("target_id":"med_1","target_kind":"media_item"})");
  // Five nanoseconds need all nine digits of the fraction; cutting to microseconds would lose them
  // and break the equality below.
  f.sent_at = at(5);
  EXPECT_NE(print(to_value(f)).find(R"("sent_at":"2025-03-01T12:00:00.000000005Z")"), std::string::npos);
  // Any text is a target kind as far as the record goes.
  f.target_kind = "something else";
  auto back = from_value<PendingFeedback>(to_value(f));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, f);
  // An empty list must be written as an empty array, not as null.
  EXPECT_EQ(print(to_value(std::vector<PendingFeedback>{})), "[]");
}

/*
 * Pins the exact text that identifiers, actors and errors turn into, and the JSON that identifiers
 * and actors can be read from. The tests share no state. Reading failures are matched by a part of
 * the message, so the wording of those errors is held fixed as well.
 */
#include <gtest/gtest.h>

#include <set>

#include "ov/core/error.hpp"
#include "ov/core/ids.hpp"
#include "ov/core/json.hpp"
#include "ov/core/model/actor.hpp"

using namespace ov_core;
using namespace ov_core::ids;
using ov_core::model::Actor;

// An identifier is its prefix followed by the 32 lowercase hex digits of a UUID without dashes, so
// a project id has 5 + 32 = 37 characters.
TEST(Ids, FreshIdentifierHasPrefixAndVersion4Uuid) {
  auto a = ProjectId::new_id();
  auto b = ProjectId::new_id();
  // Asserted, not just expected: the fixed positions read further down need the full length.
  ASSERT_EQ(a.str().size(), 37u);
  EXPECT_EQ(a.str().substr(0, 5), "proj_");
  std::string hex = a.str().substr(5);
  for (char c : hex) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
  // In a version 4 UUID the digit at index 12 is the version, and the one at index 16 starts with
  // the variant bits 10, which leaves 8, 9, a or b.
  EXPECT_EQ(hex[12], '4');
  EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos);
  EXPECT_NE(a, b);
  auto u = default_undo_batch_id();
  EXPECT_EQ(u.str().size(), 39u);
  EXPECT_EQ(u.str().substr(0, 7), "ubatch_");
  // Each call has to make a fresh id; one cached default would give equal values here.
  EXPECT_NE(default_track_id(), default_track_id());
}

// Each length passed to substr is that of the expected prefix with its underscore, so changing a
// prefix means changing both.
TEST(Ids, PrefixesOfEveryType) {
  EXPECT_EQ(TimelineId::new_id().str().substr(0, 3), "tl_");
  EXPECT_EQ(TrackId::new_id().str().substr(0, 4), "trk_");
  EXPECT_EQ(ClipId::new_id().str().substr(0, 5), "clip_");
  EXPECT_EQ(MediaId::new_id().str().substr(0, 4), "med_");
  EXPECT_EQ(JobId::new_id().str().substr(0, 4), "job_");
  EXPECT_EQ(NodeId::new_id().str().substr(0, 5), "node_");
  EXPECT_EQ(EdgeId::new_id().str().substr(0, 5), "edge_");
  EXPECT_EQ(ContainerId::new_id().str().substr(0, 4), "ctr_");
  EXPECT_EQ(BatchId::new_id().str().substr(0, 6), "batch_");
  EXPECT_EQ(HistoryEntryId::new_id().str().substr(0, 5), "hist_");
  EXPECT_EQ(FeedbackId::new_id().str().substr(0, 3), "fb_");
  EXPECT_EQ(ReviewNoteId::new_id().str().substr(0, 5), "note_");
  EXPECT_EQ(MarkerId::new_id().str().substr(0, 4), "mkr_");
}

TEST(Ids, JsonAndDisplay) {
  // Reading an id takes any string, even an empty one or one without the prefix, and writes it
  // back unchanged.
  for (std::string text : {"", "anything at all", "clip_123"}) {
    auto id = json::from_text<ClipId>(json::quote(text));
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->str(), text);
    EXPECT_EQ(json::to_text(*id), json::quote(text));
    EXPECT_EQ(fmt::format("{:>40}", *id), text);  // width has no effect
  }
  // A number is refused, not turned into its digits.
  auto bad = json::from_text<ClipId>("42");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("invalid type: integer `42`"), std::string::npos);
}

// Text output writes `type` before `id`, while the value form sorts the keys and so puts `id`
// first. A human has no `id` key at all.
TEST(Actor, LabelsAndWrittenForms) {
  EXPECT_EQ(Actor::human().label(), "human");
  EXPECT_EQ(Actor::agent("a1").label(), "agent:a1");
  EXPECT_EQ(Actor::agent("").label(), "agent:");
  EXPECT_EQ(json::to_text(Actor::human()), R"({"type":"human"})");
  EXPECT_EQ(json::to_text(Actor::agent("x")), R"({"type":"agent","id":"x"})");
  EXPECT_EQ(json::print(json::to_value(Actor::agent("x"))), R"({"id":"x","type":"agent"})");
}

TEST(Actor, Reading) {
  struct Case {
    const char* text;
    std::optional<Actor> want;
    const char* error;  // substring when want is empty
  };
  // Keys may come in either order and unknown ones are skipped. A human may carry an `id` only if
  // it is null. The array form needs exactly two elements, even for a human, and the names of the
  // variants are case sensitive.
  const Case cases[] = {
      {R"({"type":"agent","id":"a"})", Actor::agent("a"), nullptr},
      {R"({"id":"a","type":"agent"})", Actor::agent("a"), nullptr},
      {R"({"x":{"y":[1]},"id":"a","type":"agent"})", Actor::agent("a"), nullptr},
      {R"({"type":"human","id":null})", Actor::human(), nullptr},
      {R"({"type":"human"})", Actor::human(), nullptr},
      {R"(["agent","a"])", Actor::agent("a"), nullptr},
      {R"(["human",null])", Actor::human(), nullptr},
      {R"({"type":"human","id":"z"})", std::nullopt, "invalid type"},
      {R"({"type":"agent"})", std::nullopt, "missing field `id`"},
      {R"({})", std::nullopt, "missing field `type`"},
      {R"({"id":"a"})", std::nullopt, "missing field `type`"},
      {R"({"type":"Human"})", std::nullopt, "unknown variant `Human`, expected `human` or `agent`"},
      {R"({"type":"human","type":"human"})", std::nullopt, "duplicate field `type`"},
      {R"({"id":"a","id":"b","type":"agent"})", std::nullopt, "duplicate field `id`"},
      {R"(["human"])", std::nullopt, "invalid length 1"},
      {R"(["agent","a","b"])", std::nullopt, "invalid length 3"},
      {R"("human")", std::nullopt, "invalid type: string"},
  };
  for (const auto& c : cases) {
    auto got = json::from_text<Actor>(c.text);
    if (c.want) {
      // The assertion has to come before the dereference below; when it fails, it ends the whole
      // test and leaves the later rows unchecked.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_NE(got.error().message.find(c.error), std::string::npos) << c.text << " -> " << got.error().message;
    }
  }
  // The value path sees a repeated key already resolved, later wins.
  auto v = json::parse_value(R"({"type":"human","type":"agent","id":"q"})");
  ASSERT_TRUE(v.has_value());
  // Had the first `type` won, this would be a human with a string id, which is refused. Read
  // straight from text, the repeated key would be an error.
  EXPECT_EQ(json::from_value<Actor>(*v).value(), Actor::agent("q"));
}

TEST(CoreError, DisplayTexts) {
  // The cost comes first and the remaining budget second. Both are written with two decimals, and
  // a negative amount keeps its minus after the dollar sign.
  EXPECT_EQ(CoreError::budget_exceeded(12.5, 3).display(),
            "Budget exceeded: job costs $12.50, remaining project budget is $3.00");
  EXPECT_EQ(CoreError::budget_exceeded(1, -2).display(),
            "Budget exceeded: job costs $1.00, remaining project budget is $-2.00");
  EXPECT_EQ(CoreError::nothing_to_undo().display(), "Nothing to undo");
  EXPECT_EQ(CoreError::not_found("abc").display(), "Not found: abc");
  EXPECT_EQ(CoreError::validation("bad").display(), "Validation error: bad");
  EXPECT_EQ(CoreError::io("No such file").display(), "IO error: No such file");
  EXPECT_EQ(CoreError::sqlite("locked").display(), "SQLite error: locked");
  EXPECT_EQ(CoreError::json("oops").display(), "JSON error: oops");
  // An IO error gives its bare text as the source, without the prefix that display() adds; the
  // validation and undo errors have none.
  EXPECT_EQ(CoreError::io("No such file").source(), "No such file");
  EXPECT_EQ(CoreError::validation("bad").source(), std::nullopt);
  EXPECT_EQ(CoreError::nothing_to_undo().source(), std::nullopt);
}

// History rows: sequence numbers and the undo-batch queries.
#include <gtest/gtest.h>

#include <map>

#include "store_fixture.hpp"

using namespace ov_test;
using namespace ov_core::storage;
using ov_core::CoreError;

namespace {

// Each test names its rows by short strings, and the two maps turn a name back into the seq and id
// that the store holds for it. The tests then compare names and never spell out ids.
class HistoryTest : public StoreTest {
 protected:
  // Appends an entry named `name` in `batch`; remembers its seq under the name.
  void append(const std::string& name, const ids::UndoBatchId& batch, bool reverted = false) {
    // The seq is passed as 0 because the store hands out the real one, which append_history
    // returns. The time is at(0) for every row made here, so the order the queries give must come
    // from seq and not from the clock.
    HistoryEntry e{ids::HistoryEntryId::new_id(),
                   0,
                   batch,
                   Actor::agent("a1"),
                   "add_marker",
                   name,
                   ov_core::json::Value{{"command", "add_marker"}, {"frame", 1}},
                   ov_core::json::Value{{"inverse", "delete_marker"}},
                   reverted,
                   at(0)};
    auto seq = store->append_history(e);
    // A fatal assertion in a helper leaves only the helper; the calling test runs on, with nothing
    // recorded under this name.
    ASSERT_TRUE(seq.has_value()) << seq.error().display();
    seqs[name] = *seq;
    id_of[name] = e.id;
  }
  // Marks an entry reverted as undo does, keeping the order of undoing.
  void revert(const std::string& name) {
    // The next order is one above the highest in the whole table, across batches, and COALESCE
    // makes the first one 1. Reverting "4" and then "5" in a fresh project gives them 1 and 2.
    exec("UPDATE history_entries SET reverted = 1, "
         "undone_order = (SELECT COALESCE(MAX(undone_order), 0) + 1 FROM history_entries) WHERE id = ?1",
         id_of[name].str());
  }
  // The summaries (our names) of the entries a batch query gives; "-" for nothing.
  static std::string names(const ov_core::CoreResult<std::optional<std::vector<HistoryEntry>>>& r) {
    // An error becomes text, so a failing query shows up as a readable mismatch instead of a bad
    // dereference.
    if (!r) return "error: " + r.error().display();
    if (!*r) return "-";
    std::string out;
    for (const auto& e : **r) out += (out.empty() ? "" : ",") + e.summary;
    return out;
  }

  std::map<std::string, int64_t> seqs;
  std::map<std::string, ids::HistoryEntryId> id_of;
};

}  // namespace

TEST_F(HistoryTest, EmptyHistory) {
  auto all = store->list_history();
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
  EXPECT_EQ(names(store->latest_active_undo_batch()), "-");
  EXPECT_EQ(names(store->latest_reverted_undo_batch()), "-");
}

TEST_F(HistoryTest, SeqIncreasesAndIsNeverReused) {
  auto b = ids::UndoBatchId::new_id();
  append("1", b);
  append("2", b);
  append("3", b);
  EXPECT_LT(seqs["1"], seqs["2"]);
  EXPECT_LT(seqs["2"], seqs["3"]);
  // The newest row is the one to delete: a seq computed as the highest remaining one plus 1 would
  // hand out the number of "3" again.
  exec("DELETE FROM history_entries WHERE id = ?1", id_of["3"].str());
  append("4", b);
  EXPECT_GT(seqs["4"], seqs["3"]);
}

TEST_F(HistoryTest, EntryRoundTripsAndListIsNewestFirst) {
  HistoryEntry e{ids::HistoryEntryId::new_id(),
                 0,
                 ids::UndoBatchId::new_id(),
                 Actor::human(),
                 "set_clip_grade",
                 "Graded clip 'A'",
                 ov_core::json::Value{{"z", {{"b", 1}, {"a", 2.5}}}, {"command", "set_clip_grade"}},
                 ov_core::json::Value(nullptr),
                 true,
                 at(3, 1)};
  auto seq = store->append_history(e);
  ASSERT_TRUE(seq.has_value());
  // Keys are stored sorted at both levels, although the value above gives "z" before "command" and
  // "b" before "a".
  EXPECT_EQ(scalar_text("SELECT forward_json FROM history_entries"),
            R"({"command":"set_clip_grade","z":{"a":2.5,"b":1}})");
  // The inverse is stored as the JSON text null, not as SQL NULL, which would turn the whole
  // concatenation into NULL. After the actor come reverted as 1 and the time down to the
  // nanosecond.
  EXPECT_EQ(scalar_text("SELECT inverse_json || actor_json || reverted || created_at FROM history_entries"),
            R"(null{"type":"human"}12025-01-01T00:00:03.000000001+00:00)");
  auto got = store->get_history_entry(e.id);
  ASSERT_TRUE(got.has_value() && got->has_value());
  HistoryEntry expect = e;
  expect.seq = *seq;
  EXPECT_EQ(**got, expect);

  auto b = ids::UndoBatchId::new_id();
  append("x", b);
  append("y", b);
  auto all = store->list_history();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].summary, "y");
  EXPECT_EQ((*all)[1].summary, "x");
  // The first entry has the later time, at(3, 1) against at(0), and still comes last: the list is
  // ordered by seq, not by created_at.
  EXPECT_EQ((*all)[2], expect);

  // The id is unique.
  auto dup = store->append_history(e);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().display(), "SQLite error: UNIQUE constraint failed: history_entries.id");
}

// Batch A (1, 2, 3) then batch B (4, 5), with the reverts of each case applied in order.
TEST_F(HistoryTest, UndoBatchQueries) {
  struct Case {
    const char* what;
    std::vector<std::string> reverts;
    const char* active;
    const char* reverted;
  };
  // Active rows come newest first and reverted ones oldest first. In "B then A reverted" the
  // orders are 5:1, 4:2, 3:3, 2:4, 1:5, so row 1 was undone last and its batch A is the answer,
  // listed by seq as 1,2,3. A half-reverted batch gives each query only its own part: with 5 alone
  // reverted, 4 is still active.
  const Case cases[] = {
      {"nothing reverted", {}, "5,4", "-"},
      {"B reverted", {"4", "5"}, "3,2,1", "4,5"},
      {"5 alone reverted", {"5"}, "4", "5"},
      // Redo takes the batch undone last, not the one appended last.
      {"B then A reverted", {"5", "4", "3", "2", "1"}, "-", "1,2,3"},
      {"A reverted, B active", {"3", "2", "1"}, "5,4", "1,2,3"},
      {"2 of A reverted", {"2"}, "5,4", "2"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected strings count only the rows of their own case, so every case works in a project
    // with its own name.
    make_project("case" + std::to_string(n++));
    auto a = ids::UndoBatchId::new_id();
    auto b = ids::UndoBatchId::new_id();
    for (const char* n : {"1", "2", "3"}) append(n, a);
    for (const char* n : {"4", "5"}) append(n, b);
    for (const auto& r : c.reverts) revert(r);
    EXPECT_EQ(names(store->latest_active_undo_batch()), c.active);
    EXPECT_EQ(names(store->latest_reverted_undo_batch()), c.reverted);
  }
}

// Batches interleaved in time: the batch of the newest row is taken whole, in seq order.
TEST_F(HistoryTest, InterleavedBatches) {
  auto a = ids::UndoBatchId::new_id();
  auto b = ids::UndoBatchId::new_id();
  append("a1", a);
  append("b1", b);
  append("a2", a);
  append("b2", b);
  append("a3", a);
  EXPECT_EQ(names(store->latest_active_undo_batch()), "a3,a2,a1");
  for (const char* n : {"a3", "a2", "a1"}) revert(n);
  EXPECT_EQ(names(store->latest_active_undo_batch()), "b2,b1");
  EXPECT_EQ(names(store->latest_reverted_undo_batch()), "a1,a2,a3");
  // b2 gets order 4, above the 1 to 3 of batch a, so batch b becomes the latest reverted one while
  // b1 keeps it the latest active one too.
  revert("b2");
  EXPECT_EQ(names(store->latest_reverted_undo_batch()), "b2");
  EXPECT_EQ(names(store->latest_active_undo_batch()), "b1");
  // A row reverted without an undo order (an older database) ranks below every undone one.
  auto c = ids::UndoBatchId::new_id();
  append("c1", c, true);
  EXPECT_EQ(names(store->latest_reverted_undo_batch()), "b2");
  EXPECT_EQ(names(store->latest_active_undo_batch()), "b1");
  // With no orders left, seq decides among the reverted rows, and c1 was appended last.
  exec("UPDATE history_entries SET undone_order = NULL");
  EXPECT_EQ(names(store->latest_reverted_undo_batch()), "c1");
}

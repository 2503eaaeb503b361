// The change log of the store's connection and the copy reads built on it: which rows a reader
// holding a copy must read again, and when it must read everything.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_test_fixture.hpp"
#include "ov/project/columns.hpp"
#include "ov/project/copy_settle.hpp"

namespace ov_test {
namespace {

using storage::ChangeLog;
using storage::CopiedTable;
using storage::CopyRead;

std::vector<int64_t> changed(const ChangeLog::Since& s, CopiedTable t) { return s.rowids[static_cast<size_t>(t)]; }

TEST(ChangeLog, AnswersMarksItStillReaches) {
  ChangeLog log(4);
  log.record(CopiedTable::Markers, 3);
  const uint64_t first = log.sequence();
  log.record(CopiedTable::Markers, 9);
  log.record(CopiedTable::Markers, 3);
  log.record(CopiedTable::Jobs, 1);
  // Each rowid once, ascending; a mark holds what came before it.
  EXPECT_EQ(changed(log.since(0), CopiedTable::Markers), (std::vector<int64_t>{3, 9}));
  EXPECT_EQ(changed(log.since(first), CopiedTable::Markers), (std::vector<int64_t>{3, 9}));
  EXPECT_EQ(changed(log.since(first), CopiedTable::Jobs), (std::vector<int64_t>{1}));
  EXPECT_FALSE(log.since(log.sequence()).everything);
  EXPECT_TRUE(changed(log.since(log.sequence()), CopiedTable::Markers).empty());
  // A mark from no log of this one.
  EXPECT_TRUE(log.since(log.sequence() + 1).everything);

  // Full: the oldest entry goes, and the marks before it with it.
  log.record(CopiedTable::Clips, 5);
  EXPECT_TRUE(log.since(0).everything);
  EXPECT_FALSE(log.since(first).everything);
  EXPECT_EQ(changed(log.since(first), CopiedTable::Clips), (std::vector<int64_t>{5}));

  // Another connection wrote: no mark before is answered, marks after are.
  const uint64_t now = log.sequence();
  log.note_data_version(10);
  log.note_data_version(10);
  const uint64_t after_first_look = log.sequence();
  EXPECT_TRUE(log.since(now).everything);
  log.note_data_version(10);
  EXPECT_FALSE(log.since(after_first_look).everything);
  log.note_data_version(11);
  EXPECT_TRUE(log.since(after_first_look).everything);
}

// A shift is one entry whatever the rows it moved, told to readers in order; one rolled back
// (a savepoint, or the whole transaction) can't be taken, so every earlier mark reads all.
TEST_F(EngineTest, AShiftIsOneChangeAndOneRolledBackReadsAll) {
  Track track{ids::TrackId::new_id(), timeline.id, "V", TrackKind::Video, 0, false};
  ASSERT_TRUE(store().insert_track(track));
  for (int i = 0; i < 50; ++i) {
    Clip c;
    c.id = ids::ClipId::new_id();
    c.track_id = track.id;
    c.name = "c";
    c.source = clip_source::Title{"c"};
    c.start_frame = i * 10;
    c.duration_frames = 10;
    c.created_by = Actor::human();
    ASSERT_TRUE(store().insert_clip(c));
  }
  ChangeLog& log = store().changes();
  const uint64_t mark = log.sequence();
  ASSERT_TRUE(store().shift_clips(track.id, 100, 5));
  ASSERT_TRUE(store().shift_clips(track.id, 300, -2));
  const auto since = log.since(mark);
  EXPECT_FALSE(since.everything);
  EXPECT_TRUE(changed(since, CopiedTable::Clips).empty());
  EXPECT_EQ(since.clip_shifts, (std::vector<ChangeLog::ClipShift>{{track.id.str(), 100, 5}, {track.id.str(), 300, -2}}));
  EXPECT_EQ(log.sequence(), mark + 2);

  // Rolled back to a savepoint: the shift never happened.
  const uint64_t before_group = log.sequence();
  ASSERT_TRUE(store().conn().execute("SAVEPOINT s"));
  ASSERT_TRUE(store().shift_clips(track.id, 0, 1));
  ASSERT_TRUE(store().conn().execute("ROLLBACK TO s"));
  log.rolled_back(before_group);
  ASSERT_TRUE(store().conn().execute("RELEASE s"));
  EXPECT_TRUE(log.since(mark).everything);

  // A whole transaction rolled back, as SQLite tells of it.
  const uint64_t fresh = log.sequence();
  {
    auto tx = store().conn().begin_immediate();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(store().shift_clips(track.id, 0, 1));
  }
  EXPECT_TRUE(log.since(fresh).everything);
  // A committed one stays.
  const uint64_t later = log.sequence();
  ASSERT_TRUE(store().shift_clips(track.id, 0, 1));
  EXPECT_FALSE(log.since(later).everything);
  EXPECT_EQ(log.since(later).clip_shifts.size(), 1u);
}

class CopyReads : public EngineTest {
 protected:
  CopyRead read_since(std::optional<uint64_t> mark) {
    auto r = storage::read_copy(store(), mark);
    EXPECT_TRUE(r) << r.error().display();
    return r ? std::move(*r) : CopyRead{};
  }
};

TEST_F(CopyReads, EveryWriteOfTheConnectionIsNamedCascadesIncluded) {
  const CopyRead all = read_since(std::nullopt);
  EXPECT_TRUE(all.everything);
  ASSERT_EQ(all.tracks.rows.size(), 6u);
  EXPECT_TRUE(all.tracks.whole);
  uint64_t mark = all.mark;

  // A timeline with a track, a clip and a marker; its creation undone takes them all (the
  // database's cascades), and each row shows as asked for and gone.
  ok(cmd::CreateTimeline{"Alt", 24, 1, 1920, 1080});
  const auto alt = store().list_timelines()->back().id;
  ok(cmd::AddMarker{alt, 4, "m", "#ffffff"});
  auto t = read_since(mark);
  EXPECT_FALSE(t.everything);
  ASSERT_TRUE(t.timelines);
  EXPECT_EQ(t.timelines->size(), 2u);
  // A new timeline reads its per-timeline lists whole.
  EXPECT_TRUE(t.markers.whole);
  EXPECT_EQ(t.markers.rows.size(), 1u);
  EXPECT_FALSE(t.jobs.whole);
  EXPECT_TRUE(t.jobs.rows.empty());
  mark = t.mark;

  ok(cmd::AddTrack{alt, "V", TrackKind::Video, 0});
  const auto track = store().list_tracks_for_timeline(alt)->front().id;
  ok(cmd::AddClip{track, "c", clip_source::Title{"t"}, 0, 10, 0, 1.0});
  t = read_since(mark);
  EXPECT_FALSE(t.tracks.whole);
  EXPECT_EQ(t.tracks.asked.size(), 1u);
  ASSERT_EQ(t.clips.rows.size(), 1u);
  EXPECT_EQ(t.clips.rows[0].group, alt.str());
  EXPECT_EQ(t.clips.rows[0].key, storage::SortKey::of_int(0));
  mark = t.mark;

  ASSERT_TRUE(engine->revert_history_entry(store().list_history()->back().id));  // the timeline's creation
  t = read_since(mark);
  ASSERT_TRUE(t.timelines);
  EXPECT_EQ(t.timelines->size(), 1u);
  EXPECT_TRUE(t.clips.whole);
  EXPECT_TRUE(t.clips.rows.empty());
  EXPECT_TRUE(t.markers.rows.empty());
  mark = t.mark;

  // A timeline's marks set: the timelines are read again, and no per-timeline list with them.
  ok(cmd::SetTimelineMarks{timeline.id, 10, 20});
  t = read_since(mark);
  ASSERT_TRUE(t.timelines);
  EXPECT_EQ(t.timelines->front().mark_out, 20);
  EXPECT_FALSE(t.tracks.whole);
  EXPECT_FALSE(t.clips.whole);
  EXPECT_EQ(t.rows_read, t.timelines->size());
  mark = t.mark;

  // Nothing written: nothing read.
  t = read_since(mark);
  EXPECT_FALSE(t.everything);
  EXPECT_EQ(t.rows_read, 0u);
}

TEST_F(CopyReads, AnotherConnectionsWriteReadsEverything) {
  const uint64_t mark = read_since(std::nullopt).mark;
  {
    auto other = storage::ProjectStore::open(dir.path() / "proj");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->insert_marker(Marker{ids::MarkerId::new_id(), timeline.id, 8, "other", "#ffffff", now_utc()}));
  }
  const CopyRead t = read_since(mark);
  EXPECT_TRUE(t.everything);
  EXPECT_TRUE(t.markers.whole);
  EXPECT_EQ(t.markers.rows.size(), 1u);
  // Once read, the next mark is answered again.
  EXPECT_FALSE(read_since(t.mark).everything);
}

// A whole read through the copy's own connection is of the moment it began, on the owner,
// with the log's mark of that moment: the owner writes on while its rows are read (nothing
// waits for the reader), and what it wrote meanwhile is what the next read from that mark
// names. Asked for changes alone when the log can't answer, nothing is read.
TEST_F(CopyReads, AWholeReadThroughItsOwnConnectionIsOfTheMomentItBegan) {
  ok(cmd::AddMarker{timeline.id, 1, "before", "#ffffff"});
  auto reader = storage::CopyReader::open(dir.path() / "proj");
  ASSERT_TRUE(reader) << reader.error().display();
  auto begun = reader->begin(store(), std::nullopt);
  ASSERT_TRUE(begun) << begun.error().display();
  EXPECT_TRUE(reader->pending());
  CopyRead whole = std::move(*begun);

  // The owner, its lock released, writes while the reader's transaction is open.
  ok(cmd::AddMarker{timeline.id, 2, "during", "#ffffff"});
  ASSERT_TRUE(reader->finish(whole));
  EXPECT_FALSE(reader->pending());
  EXPECT_TRUE(whole.everything);
  ASSERT_TRUE(whole.meta);
  ASSERT_EQ(whole.markers.rows.size(), 1u);
  EXPECT_EQ(whole.markers.rows[0].record.label, "before");
  EXPECT_EQ(whole.tracks.rows.size(), 6u);

  const CopyRead after = read_since(whole.mark);
  EXPECT_FALSE(after.everything);
  ASSERT_EQ(after.markers.rows.size(), 1u);
  EXPECT_EQ(after.markers.rows[0].record.label, "during");

  // Changes read at once on the owner's connection: nothing left for finish.
  auto changes = reader->begin(store(), after.mark);
  ASSERT_TRUE(changes);
  EXPECT_FALSE(reader->pending());
  EXPECT_EQ(changes->rows_read, 0u);

  // Another program wrote: changes alone can't be given, and nothing is read.
  {
    auto other = storage::ProjectStore::open(dir.path() / "proj");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->insert_marker(Marker{ids::MarkerId::new_id(), timeline.id, 8, "other", "#ffffff", now_utc()}));
  }
  for (bool through_reader : {false, true}) {
    SCOPED_TRACE(through_reader);
    auto due = through_reader ? reader->begin(store(), after.mark, false)
                              : storage::read_copy(store(), after.mark, false);
    ASSERT_TRUE(due);
    EXPECT_TRUE(due->whole_due);
    EXPECT_FALSE(due->everything);
    EXPECT_EQ(due->rows_read, 0u);
    EXPECT_FALSE(reader->pending());
  }
}

// Outside write-ahead-log mode a reader's shared lock would hold every writer off: no reader.
TEST(CopyReader, RefusesADatabaseNotInWriteAheadLogMode) {
  ov_testing::TempDir dir;
  ASSERT_TRUE(ProjectEngine::init(dir.path() / "proj", "Test Film", std::nullopt));
  {
    auto conn = storage::Connection::open(dir.path() / "proj" / "project.db");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute("PRAGMA journal_mode = DELETE"));
  }
  EXPECT_FALSE(storage::CopyReader::open(dir.path() / "proj"));
  // A folder without a database is no project: nothing is created there.
  EXPECT_FALSE(storage::CopyReader::open(dir.path() / "none"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "none" / "project.db"));
}

// The read leaves the free JSON columns as their stored text, so that the lock held for it is
// not held while thousands of them are parsed. Settled, the nodes' parameters are what the
// store's own read gives; the jobs' inputs stay the stored text (the desktop's copy keeps them
// unparsed), and that text reads as the store's value, unreadable text included.
TEST_F(CopyReads, FreeJsonColumnsComeAsStoredTextAndOnlyJobInputsStayText) {
  namespace json = ov_core::json;
  const std::vector<json::Value> inputs{
      json::Value{{"prompt", "rain"}, {"seed", 7}, {"guidance", 3.5}, {"refs", json::Value::array({"a.png"})}},
      json::Value(),
      json::Value("a text"),
      json::Value(-12),
  };
  std::vector<ids::JobId> jobs;
  for (const auto& in : inputs) {
    model::AsyncJob j;
    j.id = ids::JobId::new_id();
    j.provider_id = "fal";
    j.model_id = "fal-ai/flux/dev";
    j.inputs_json = in;
    j.requested_by = model::Actor::agent("a");
    j.created_at = now_utc();
    j.updated_at = j.created_at;
    ASSERT_TRUE(store().insert_job(j));
    jobs.push_back(j.id);
  }
  const storage::SqlValue broken[] = {storage::sql_text(jobs.back().str())};
  ASSERT_TRUE(store().conn().execute("UPDATE async_jobs SET inputs_json = '{\"open\":' WHERE id = ?1", broken));
  ok(cmd::AddNode{std::nullopt, "in", node_kind::MediaInput{},
                  json::Value{{"size", json::Value::array({1920, 1080})}, {"label", "plate"}}, std::nullopt});

  const auto stored_text = [&](int64_t rowid) {
    const auto text = store().conn().query_optional<std::string>(
        "SELECT inputs_json FROM async_jobs WHERE rowid = ?1", std::vector{storage::sql_int(rowid)},
        [](const storage::Row& r) { return r.text(0); });
    EXPECT_TRUE(text && *text);
    return text && *text ? **text : std::string();
  };
  CopyRead read = read_since(std::nullopt);
  ASSERT_EQ(read.jobs.rows.size(), inputs.size());
  ASSERT_FALSE(read.nodes.rows.empty());
  for (const auto& row : read.nodes.rows) EXPECT_TRUE(row.record.params.is_string());

  storage::settle_copy(read);
  auto nodes = store().list_nodes();
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), read.nodes.rows.size());
  for (size_t i = 0; i < nodes->size(); ++i) EXPECT_EQ(read.nodes.rows[i].record, (*nodes)[i]);
  auto listed = store().list_jobs();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), read.jobs.rows.size());
  for (size_t i = 0; i < listed->size(); ++i) {
    model::AsyncJob job = read.jobs.rows[i].record;
    ASSERT_TRUE(job.inputs_json.is_string());
    EXPECT_EQ(job.inputs_json.get_ref<const std::string&>(), stored_text(read.jobs.rows[i].rowid));
    job.inputs_json = storage::stored_free_json(job.inputs_json.get_ref<const std::string&>());
    EXPECT_EQ(job, (*listed)[i]);
    EXPECT_EQ(json::print(job.inputs_json), json::print((*listed)[i].inputs_json));
  }
  EXPECT_TRUE((*listed).front().inputs_json.is_null());
}

// The keys of values SQLite sorted come out in the same order by the copy's comparison.
TEST_F(CopyReads, SortKeysCompareAsSqliteOrders) {
  using storage::SortKey;
  auto keys = store().conn().query_all<SortKey>(
      "SELECT column1 FROM (VALUES (X'61'), ('ab'), (3), ('a'), (2.5), (NULL), ('B'), (-3), (2), (2.0), ('a')) "
      "ORDER BY column1",
      {}, [](const storage::Row& r) -> CoreResult<SortKey> { return SortKey::of(r, 0); });
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 11u);
  for (size_t i = 0; i + 1 < keys->size(); ++i) EXPECT_LE((*keys)[i], (*keys)[i + 1]) << i;
  // The equal pairs (2 and 2.0, 'a' twice) and nothing else.
  size_t equal = 0;
  for (size_t i = 0; i + 1 < keys->size(); ++i) equal += (*keys)[i] == (*keys)[i + 1] ? 1 : 0;
  EXPECT_EQ(equal, 2u);
  EXPECT_EQ(keys->front().cls, SortKey::Class::Null);
  EXPECT_EQ(keys->back().cls, SortKey::Class::Blob);
}

}  // namespace
}  // namespace ov_test

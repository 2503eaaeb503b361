/*
 * Drives a ProjectEngine with timeline, track, clip and marker commands in a temporary project and
 * checks what they leave behind: the outcome's summary and data, the stored rows, the history
 * entries and the events sent. Commands go through the fixture's run(), which adds an undo batch
 * and an actor; the batch decides which entries undo_last() and redo_last() handle together. Other
 * tests damage the history table, or change a clip between an undo and its redo, and then check
 * how much was committed. Where a test counts events, it subscribes after its setup or empties the
 * receiver first, so setup commands don't disturb the count.
 */
#include <gtest/gtest.h>

#include "ov/core/sys/files.hpp"
#include "ov/project/engine.hpp"
#include "ov/testing/temp_dir.hpp"

using namespace ov_core;
using namespace ov_core::commands;
using model::Actor;

namespace {

// Each test gets its own project. The fixture leans on init() making at least one timeline that
// has at least one track; the first of each is the target for the clips and markers below.
class EngineTimeline : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp and GoogleTest then skips the test body, so the tests may use
  // engine, timeline and track without checking them.
  void SetUp() override {
    auto e = ProjectEngine::init(dir.path() / "proj", "Test", std::nullopt);
    ASSERT_TRUE(e.has_value()) << e.error().display();
    engine.emplace(std::move(*e));
    auto tls = engine->store().list_timelines();
    ASSERT_TRUE(tls.has_value() && !tls->empty());
    timeline = tls->front().id;
    auto tracks = engine->store().list_tracks_for_timeline(timeline);
    ASSERT_TRUE(tracks.has_value() && !tracks->empty());
    track = tracks->front().id;
  }

  // Without a batch name each command undoes on its own: after an add and a split run this way,
  // undo_last() gives 1. Pass the same name to make several commands undo as one. The default
  // actor's id "a" appears in the event JSON expected below.
  CoreResult<CommandOutcome> run(Command c, const std::string& batch = "", Actor who = Actor::agent("a")) {
    CommandContext ctx{batch.empty() ? ids::default_undo_batch_id() : ids::UndoBatchId(batch), who};
    return engine->execute(std::move(c), ctx);
  }

  // The fixed values matter to the callers: summaries expect the name 'shot', and the split and
  // freeze numbers count from a source start of 0 at speed 1.0.
  ids::ClipId add_clip(int64_t start, int64_t duration, const std::string& batch = "") {
    auto r = run(cmd::AddClip{track, "shot", model::clip_source::Title{"t"}, start, duration, 0, 1.0}, batch);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return ids::ClipId(r->data["id"].get<std::string>());
  }

  // The first value() opens the store's result and the second the optional inside it, so this is
  // only for clips known to be there. For a clip that may be gone use exists(), which stops at the
  // optional.
  model::Clip clip(const ids::ClipId& id) { return engine->store().get_clip(id).value().value(); }
  bool exists(const ids::ClipId& id) { return engine->store().get_clip(id).value().has_value(); }
  size_t history_size() { return engine->store().list_history().value().size(); }

  // Declared before engine, so it is destroyed after it: the folder must outlast the engine that
  // keeps its project there.
  ov_testing::TempDir dir;
  std::optional<ProjectEngine> engine;
  ids::TimelineId timeline;
  ids::TrackId track;
};

}  // namespace

TEST_F(EngineTimeline, RefusalsWriteNothingAndSendNothing) {
  auto rx = engine->subscribe();
  auto c = add_clip(10, 20);
  // Takes out what add_clip sent, so that the Empty check at the end speaks only for the refused
  // commands.
  while (rx.try_recv().status == ov_core::sys::RecvStatus::Value) {
  }
  size_t before = history_size();
  struct Case {
    Command cmd;
    CoreError::Kind kind;
    std::string text;
  };
  // The clip covers frames 10 to 30, so splits at 10 and at 30 both fall on an edge and would
  // leave an empty part. NaN has its own row because it is neither below 0.25 nor above 4.0, and a
  // check made of those two comparisons would let it through. The missing clip "nope" gives
  // Validation for frame -1 but NotFound for frame 0: arguments are checked before the clip is
  // looked up.
  const Case cases[] = {
      {cmd::CreateTimeline{"   ", 24, 1, 1920, 1080}, CoreError::Kind::Validation, "Timeline name cannot be empty"},
      {cmd::AddClip{track, "x", model::clip_source::Title{""}, 0, 0, 0, 1.0}, CoreError::Kind::Validation,
       "Clip duration must be positive"},
      {cmd::MoveClip{ids::ClipId("nope"), -1}, CoreError::Kind::Validation, "start_frame cannot be negative"},
      {cmd::MoveClip{ids::ClipId("nope"), 0}, CoreError::Kind::NotFound, "Clip nope"},
      {cmd::TrimClip{c, 0, std::nullopt}, CoreError::Kind::Validation, "duration_frames must be positive"},
      {cmd::SplitClip{c, 10}, CoreError::Kind::Validation, "Split frame must be strictly inside the clip bounds"},
      {cmd::SplitClip{c, 30}, CoreError::Kind::Validation, "Split frame must be strictly inside the clip bounds"},
      {cmd::SetClipSpeed{c, 0.24}, CoreError::Kind::Validation, "Speed must be between 0.25x and 4.0x"},
      {cmd::SetClipSpeed{c, 4.01}, CoreError::Kind::Validation, "Speed must be between 0.25x and 4.0x"},
      {cmd::SetClipSpeed{c, std::nan("")}, CoreError::Kind::Validation, "Speed must be between 0.25x and 4.0x"},
      {cmd::FreezeFrame{c, 0, 0}, CoreError::Kind::Validation, "hold_frames must be positive"},
      {cmd::SetTrackMuted{ids::TrackId("t0"), true}, CoreError::Kind::NotFound, "Track t0"},
      {cmd::DeleteClip{ids::ClipId("gone")}, CoreError::Kind::NotFound, "Clip gone"},
  };
  for (const auto& k : cases) {
    auto r = run(k.cmd);
    ASSERT_FALSE(r.has_value()) << command_name(k.cmd);
    EXPECT_EQ(r.error().kind(), k.kind);
    EXPECT_EQ(r.error().text(), k.text);
  }
  EXPECT_EQ(history_size(), before);
  EXPECT_EQ(rx.try_recv().status, ov_core::sys::RecvStatus::Empty);
  // The trim to 0 frames and the two splits named this clip, so its length shows that none of them
  // got as far as a write.
  EXPECT_EQ(clip(c).duration_frames, 20);
  // A track that does not exist fails at the insert with the database's foreign-key error.
  auto fk = run(cmd::AddClip{ids::TrackId("trk_missing"), "x", model::clip_source::Title{""}, 0, 5, 0, 1.0});
  ASSERT_FALSE(fk.has_value());
  EXPECT_EQ(fk.error().kind(), CoreError::Kind::Sqlite);
}

TEST_F(EngineTimeline, SummariesDataAndHistory) {
  auto rx = engine->subscribe();
  // Blank names are refused, as the test above shows, but a name with other characters keeps its
  // outer spaces in the summary and in the stored data.
  auto tl = run(cmd::CreateTimeline{" Edit ", 25, 1, 1280, 720});
  ASSERT_TRUE(tl.has_value());
  EXPECT_EQ(tl->summary, "Created timeline ' Edit '");
  EXPECT_EQ(tl->data["name"], " Edit ");
  ASSERT_TRUE(tl->history_entry_id.has_value());
  auto ev = rx.recv();
  ASSERT_EQ(ev.status, ov_core::sys::RecvStatus::Value);
  // Comparing the whole printed text also pins the order of the keys and the shape of the actor.
  EXPECT_EQ(json::print(event_to_json(*ev.value)),
            R"({"actor":{"id":"a","type":"agent"},"command_name":"create_timeline","event":"command_executed","summary":"Created timeline ' Edit '"})");
  // The history row carries the forward JSON with reader defaults and the same instant.
  auto hist = engine->store().list_history().value();
  ASSERT_FALSE(hist.empty());
  // The newest entry comes first in list_history(), so front() belongs to the command just run.
  EXPECT_EQ(hist.front().created_at, json::from_value<Instant>(tl->data["created_at"]).value());

  auto c = add_clip(10, 20);
  EXPECT_EQ(run(cmd::MoveClip{c, 0})->summary, "Moved clip 'shot' to frame 0");
  EXPECT_EQ(run(cmd::TrimClip{c, 20, -5})->summary, "Trimmed clip 'shot' to 20 frames");
  // A source start of -5 is no error, but it is not stored either: the clip's source start stays
  // at 0.
  EXPECT_EQ(clip(c).source_in_frame, 0);
  // 0.25 and 4.0 are the ends of the allowed range and both count as inside it. The summary prints
  // two decimals, so 4.0 becomes "4.00x".
  EXPECT_EQ(run(cmd::SetClipSpeed{c, 0.25})->summary, "Set clip 'shot' speed to 0.25x");
  EXPECT_EQ(run(cmd::SetClipSpeed{c, 4.0})->summary, "Set clip 'shot' speed to 4.00x");
  EXPECT_EQ(run(cmd::SetClipGrade{c, json::Value(nullptr)})->summary, "Updated grade on clip 'shot'");
  // Unlike a clip's start, a marker's frame may be negative, and its label may be empty.
  EXPECT_EQ(run(cmd::AddMarker{timeline, -3, "", "#fff"})->summary, "Added marker '' at frame -3");
  EXPECT_EQ(run(cmd::SetTrackMuted{track, false})->summary, "Enabled track 'Plugins'");
}

TEST_F(EngineTimeline, SplitAndFreezeGeometry) {
  auto c = add_clip(10, 20);
  // The clip starts at 10 and is 20 long. A split at 11 gives the left part 11 - 10 = 1 frame and
  // the right part the other 19, and the right part starts 1 frame into the source so that the
  // picture runs on across the cut.
  auto split = run(cmd::SplitClip{c, 11});
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->data["left"]["duration_frames"], 1);
  EXPECT_EQ(split->data["right"]["duration_frames"], 19);
  EXPECT_EQ(split->data["right"]["start_frame"], 11);
  EXPECT_EQ(split->data["right"]["source_in_frame"], 1);
  EXPECT_EQ(split->data["right"]["name"], "shot (B)");

  auto d = add_clip(100, 10);
  // Frame 90 lies 10 before the clip's start at 100. The source frame would be -10 and is held at
  // 0.
  auto before = run(cmd::FreezeFrame{d, 90, 5});
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->summary, "Inserted 5-frame freeze on 'shot'");
  EXPECT_EQ(before->data["source_in_frame"], 0);
  // A freeze stores speed 0.0, a value that SetClipSpeed itself refuses.
  EXPECT_EQ(before->data["speed"], 0.0);
  EXPECT_EQ(before->data["name"], "shot (Freeze)");
  // There is no such limit at the other end: the clip stops at 110, yet frame 130 is taken and
  // gives source frame 130 - 100 = 30. That also shows the clip still starts at 100 after the
  // freeze put in before it.
  auto past = run(cmd::FreezeFrame{d, 130, 2});
  EXPECT_EQ(past->data["source_in_frame"], 30);
}

TEST_F(EngineTimeline, UndoRestoresAndRedoReplaysWithTheSameIdentifiers) {
  auto c = add_clip(10, 20);
  auto split = run(cmd::SplitClip{c, 15});
  ids::ClipId right(split->data["right"]["id"].get<std::string>());
  // Subscribed only now, so the event received below is the undo's and not one from the add or the
  // split.
  auto rx = engine->subscribe();
  EXPECT_EQ(engine->undo_last().value(), 1u);
  EXPECT_EQ(rx.recv().value.has_value(), true);
  EXPECT_FALSE(exists(right));
  EXPECT_EQ(clip(c).duration_frames, 20);
  // Redo brings the right part back under its first identifier.
  EXPECT_EQ(engine->redo_last().value(), 1u);
  EXPECT_TRUE(exists(right));
  // The split at 15 ran again on a clip starting at 10, so the left part is 5 frames long once
  // more.
  EXPECT_EQ(clip(c).duration_frames, 5);

  EXPECT_TRUE(run(cmd::DeleteClip{c}).has_value());
  EXPECT_FALSE(exists(c));
  EXPECT_EQ(engine->undo_last().value(), 1u);
  EXPECT_TRUE(exists(c));  // back with its old id
}

TEST_F(EngineTimeline, InterleavedBatchesUndoWholeBatchAndRevertSingleEntries) {
  // Agent A, agent B, agent A again, then the human.
  auto a1 = add_clip(0, 10, "ubatch_A");
  auto b1 = add_clip(20, 10, "ubatch_B");
  auto a2 = add_clip(40, 10, "ubatch_A");
  auto h = run(cmd::AddMarker{timeline, 5, "h", "#fff"}, "", Actor::human());
  ASSERT_TRUE(h.has_value());
  auto rx = engine->subscribe();
  // undo_last() starts from the newest entry not yet reverted and takes that entry's whole batch.
  // Once the marker is gone the newest is a2, so batch A follows and a1 goes with it, although b1
  // was added between them.
  EXPECT_EQ(engine->undo_last().value(), 1u);  // the human's marker
  EXPECT_EQ(engine->undo_last().value(), 2u);  // both of A's clips, newest first
  EXPECT_FALSE(exists(a1));
  EXPECT_FALSE(exists(a2));
  EXPECT_TRUE(exists(b1));
  // An undo sends one event however many entries it reverts: e1 is for the marker, and e2 counts
  // both of A's clips.
  auto e1 = rx.recv();
  auto e2 = rx.recv();
  EXPECT_EQ(json::print(event_to_json(*e2.value)), R"({"event":"undo_applied","reverted_entries":2})");
  (void)e1;

  // Revert a single entry whatever its batch; twice is refused.
  auto hist = engine->store().list_history().value();
  auto b_entry = std::find_if(hist.begin(), hist.end(), [](const auto& e) { return e.undo_batch_id.str() == "ubatch_B"; });
  ASSERT_NE(b_entry, hist.end());
  EXPECT_TRUE(engine->revert_history_entry(b_entry->id).has_value());
  EXPECT_FALSE(exists(b1));
  auto again = engine->revert_history_entry(b_entry->id);
  EXPECT_EQ(again.error().display(), fmt::format("Validation error: History entry {} is already reverted", b_entry->id.str()));
  EXPECT_EQ(engine->revert_history_entry(ids::HistoryEntryId("hist_x")).error().display(),
            "Not found: History entry hist_x");
}

// Redo works as a stack over the undos. Picking the batch with the newest history rows would bring
// B back first, which is what this test rules out.
TEST_F(EngineTimeline, RedoTakesTheBatchUndoneLast) {
  auto a = add_clip(0, 10, "ubatch_A");
  auto b = add_clip(20, 10, "ubatch_B");
  EXPECT_EQ(engine->undo_last().value(), 1u);  // B
  EXPECT_EQ(engine->undo_last().value(), 1u);  // then A
  EXPECT_EQ(engine->redo_last().value(), 1u);  // A comes back first: it was undone last
  EXPECT_TRUE(exists(a));
  EXPECT_FALSE(exists(b));
  EXPECT_EQ(engine->redo_last().value(), 1u);
  EXPECT_TRUE(exists(b));
  EXPECT_EQ(engine->redo_last().error().display(), "Validation error: Nothing to redo");
}

// The track names the timeline's id and the clip names the track's id. Redo replays the entries
// from the oldest on, and a replay that made new ids would leave the later commands pointing at
// rows that don't exist.
TEST_F(EngineTimeline, RedoOfABatchKeepsIdentifiersLaterEntriesName) {
  // One task: a timeline, a track on it and a clip on that track.
  auto tl = run(cmd::CreateTimeline{"T", 24, 1, 1920, 1080}, "ubatch_T");
  ids::TimelineId tid(tl->data["id"].get<std::string>());
  auto tr = run(cmd::AddTrack{tid, "V", model::TrackKind::Video, 0}, "ubatch_T");
  ids::TrackId kid(tr->data["id"].get<std::string>());
  auto cl = run(cmd::AddClip{kid, "c", model::clip_source::Title{"x"}, 0, 5, 0, 1.0}, "ubatch_T");
  ids::ClipId cid(cl->data["id"].get<std::string>());
  EXPECT_EQ(engine->undo_last().value(), 3u);
  EXPECT_EQ(engine->redo_last().value(), 3u);
  EXPECT_EQ(clip(cid).track_id, kid);
  EXPECT_EQ(engine->undo_last().value(), 3u);  // the redone batch undoes as one again
}

TEST_F(EngineTimeline, RedoThatCannotReplayReportsAndKeepsTheEntry) {
  auto c = add_clip(10, 20);
  // The split at 15 is valid while the clip runs from 10 to 30. After the trim to 3 frames it ends
  // at 13, and 15 lies outside. The trim is a new command, yet the undone split is still offered
  // for redo.
  auto split = run(cmd::SplitClip{c, 15}, "ubatch_S");
  EXPECT_EQ(engine->undo_last().value(), 1u);
  // The clip changes so the split frame is no longer inside it.
  EXPECT_TRUE(run(cmd::TrimClip{c, 3, std::nullopt}).has_value());
  auto r = engine->redo_last();
  ASSERT_FALSE(r.has_value());
  // The message carries both the cause from the replayed command and how far the batch got.
  EXPECT_NE(r.error().display().find("Split frame must be strictly inside the clip bounds"), std::string::npos);
  EXPECT_NE(r.error().display().find("0 of 1 entries redone"), std::string::npos);
  auto hist = engine->store().list_history().value();
  // The entry must stay marked as reverted, since the split is not in effect.
  EXPECT_TRUE(std::any_of(hist.begin(), hist.end(), [](const auto& e) { return e.command_name == "split_clip" && e.reverted; }));
}

// Reverting the split has to give c its 20 frames back, and c has been deleted. The right part
// must then stay, or the revert would remove a clip without restoring the one it came from.
TEST_F(EngineTimeline, UndoingASplitWhoseClipIsGoneChangesNothing) {
  auto c = add_clip(10, 20);
  auto split = run(cmd::SplitClip{c, 15});
  ids::ClipId right(split->data["right"]["id"].get<std::string>());
  ASSERT_TRUE(run(cmd::DeleteClip{c}).has_value());
  auto hist = engine->store().list_history().value();
  auto split_entry = std::find_if(hist.begin(), hist.end(), [](const auto& e) { return e.command_name == "split_clip"; });
  // undo_last() would take the deletion, which is newer, so the split is reverted by its own id.
  auto r = engine->revert_history_entry(split_entry->id);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("no longer exists"), std::string::npos);
  EXPECT_TRUE(exists(right));
  EXPECT_FALSE(engine->store().get_history_entry(split_entry->id).value()->reverted);
}

TEST_F(EngineTimeline, UnreadableInverseNamesTheEntry) {
  auto c = add_clip(0, 5);
  auto hist = engine->store().list_history().value();
  // Writes through the connection because no command can put broken text into an entry's inverse.
  ASSERT_TRUE(engine->store()
                  .conn()
                  .execute("UPDATE history_entries SET inverse_json = 'not json' WHERE id = ?1",
                           {storage::sql_text(hist.front().id.str())})
                  .has_value());
  auto r = engine->undo_last();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Json);
  EXPECT_NE(r.error().display().find(hist.front().id.str()), std::string::npos);
  EXPECT_TRUE(exists(c));
}

TEST_F(EngineTimeline, NothingToUndoOrRedoOnANewProject) {
  // The two messages differ in form: undo's has no kind in front, redo's starts with "Validation
  // error". The timeline and track that init() makes are not offered for undo.
  EXPECT_EQ(engine->undo_last().error().display(), "Nothing to undo");
  EXPECT_EQ(engine->redo_last().error().display(), "Validation error: Nothing to redo");
}

TEST_F(EngineTimeline, AFailureHalfWayLeavesNoChangeAndSendsNothing) {
  // History rows cannot be written: the command's own writes must not stay behind.
  ASSERT_TRUE(engine->store()
                  .conn()
                  .exec_script("CREATE TRIGGER no_history BEFORE INSERT ON history_entries "
                               "BEGIN SELECT RAISE(ABORT, 'history is full'); END;")
                  .has_value());
  auto rx = engine->subscribe();
  auto r = run(cmd::AddClip{track, "lost", model::clip_source::Title{"t"}, 0, 5, 0, 1.0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Sqlite);
  // The clip row and the history row stand or fall together, so a clip can't exist without the
  // entry that would undo it.
  EXPECT_TRUE(engine->store().list_clips_for_timeline(timeline).value().empty());
  EXPECT_EQ(rx.try_recv().status, ov_core::sys::RecvStatus::Empty);
  // The engine stays usable once the cause is gone.
  ASSERT_TRUE(engine->store().conn().exec_script("DROP TRIGGER no_history;").has_value());
  // A transaction left open by the failure would get in the way here.
  EXPECT_TRUE(run(cmd::AddClip{track, "kept", model::clip_source::Title{"t"}, 0, 5, 0, 1.0}).has_value());
  EXPECT_EQ(rx.recv().status, ov_core::sys::RecvStatus::Value);
}

namespace {

// A count read through a connection of its own, which sees only what was committed.
int64_t committed_count(const std::filesystem::path& root, storage::Sql sql) {
  auto reader = storage::Connection::open_reader(root / "project.db");
  EXPECT_TRUE(reader.has_value());
  // -1 can't be the result of a COUNT, so a read that fails also fails the caller's comparison.
  if (!reader) return -1;
  auto n = reader->query_optional<int64_t>(sql, {}, [](const storage::Row& row) { return row.i64(0); });
  EXPECT_TRUE(n.has_value() && n->has_value());
  return n && *n ? **n : -1;
}

}  // namespace

TEST_F(EngineTimeline, AnEntryFailingMidUndoStopsItAndCommitsTheEntriesBefore) {
  const auto root = dir.path() / "proj";
  for (int frame : {1, 2, 3}) ASSERT_TRUE(run(cmd::AddMarker{timeline, frame, "m", "#fff"}, "ubatch_M").has_value());
  auto hist = engine->store().list_history().value();  // newest first
  ASSERT_EQ(hist.size(), 3u);
  // Breaks the middle entry. hist[0] is the marker at frame 3, hist[1] the one at 2 and hist[2]
  // the one at 1.
  ASSERT_TRUE(engine->store()
                  .conn()
                  .execute("UPDATE history_entries SET inverse_json = 'not json' WHERE id = ?1",
                           {storage::sql_text(hist[1].id.str())})
                  .has_value());
  auto rx = engine->subscribe();
  // The undo works from the newest entry down: it removes the marker at 3, then meets the
  // unreadable inverse and never reaches the marker at 1. No event is sent, although one entry has
  // been reverted.
  auto r = engine->undo_last();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Json);
  EXPECT_EQ(rx.try_recv().status, ov_core::sys::RecvStatus::Empty);
  // The newest entry is taken back for good; the failing one and the oldest stay.
  EXPECT_EQ(committed_count(root, "SELECT COUNT(*) FROM markers"), 2);
  EXPECT_EQ(committed_count(root, "SELECT COUNT(*) FROM history_entries WHERE reverted = 1"), 1);
  EXPECT_TRUE(engine->store().get_history_entry(hist[0].id).value()->reverted);
  EXPECT_FALSE(engine->store().get_history_entry(hist[1].id).value()->reverted);
  // The next undo meets the same entry again.
  EXPECT_EQ(engine->undo_last().error().kind(), CoreError::Kind::Json);
}

TEST_F(EngineTimeline, ARedoStoppingMidBatchCommitsAndTellsOfTheEntriesBefore) {
  const auto root = dir.path() / "proj";
  // The clip is added outside the batch, so it is still there to be trimmed after the batch is
  // undone.
  auto c = add_clip(10, 20);
  ASSERT_TRUE(run(cmd::AddMarker{timeline, 1, "first", "#fff"}, "ubatch_R").has_value());
  ASSERT_TRUE(run(cmd::SplitClip{c, 15}, "ubatch_R").has_value());
  ASSERT_TRUE(run(cmd::AddMarker{timeline, 2, "last", "#fff"}, "ubatch_R").has_value());
  EXPECT_EQ(engine->undo_last().value(), 3u);
  // The split frame is no longer inside the clip, so the batch's second entry can't run again.
  ASSERT_TRUE(run(cmd::TrimClip{c, 3, std::nullopt}).has_value());
  auto rx = engine->subscribe();
  // Redo runs from the oldest entry on: the marker "first" succeeds, the split at 15 fails on a
  // clip that now ends at 13, and the marker "last" is not tried.
  auto r = engine->redo_last();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("1 of 3 entries redone"), std::string::npos) << r.error().display();
  // Only the first entry's re-run is told of, and only once it has been committed.
  auto first = rx.try_recv();
  ASSERT_EQ(first.status, ov_core::sys::RecvStatus::Value);
  EXPECT_EQ(json::print(event_to_json(*first.value)),
            R"({"actor":{"id":"a","type":"agent"},"command_name":"add_marker","event":"command_executed","summary":"Added marker 'first' at frame 1"})");
  EXPECT_EQ(rx.try_recv().status, ov_core::sys::RecvStatus::Empty);
  EXPECT_EQ(committed_count(root, "SELECT COUNT(*) FROM markers"), 1);
  // One entry in effect and two still reverted make the 3 the batch began with, so the redo left
  // no additional row in the batch.
  EXPECT_EQ(committed_count(root, "SELECT COUNT(*) FROM history_entries WHERE undo_batch_id = 'ubatch_R' AND reverted = 0"), 1);
  EXPECT_EQ(committed_count(root, "SELECT COUNT(*) FROM history_entries WHERE undo_batch_id = 'ubatch_R' AND reverted = 1"), 2);
}

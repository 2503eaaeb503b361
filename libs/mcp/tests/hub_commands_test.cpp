// Commands and history through the hub: actors, undo batches, the agent's busy status,
// events, automatic clip length and agents working at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "hub_fixture.hpp"
#include "ov/testing/held_clone.hpp"
#include "ov/testing/sync_log.hpp"

namespace ov_hub_test {
namespace {

using ::testing::ElementsAre;

// Sends commands to the fixture's hub as agents and as the human, then checks the result against
// the store, the history, the agent list and the event stream. The import tests reopen the hub
// with a chosen cloning program, which makes a copy hang, succeed or fall back to copying bytes,
// and look at locks, syncs and leftovers. The clip length tests pass a command through the
// resolution step and compare the frames it fills in. Where a command has to be caught midway it
// runs on a second thread, which must be let go before it is joined.
std::string status_of(const MultiAgentHub& hub, const std::string& id) {
  for (const auto& a : hub.list_agents())
    if (a.agent_id == id) return a.status;
  return "<absent>";
}

// Waits (without asserting on time) until `pred` holds; gives up after a generous bound so a
// broken build fails instead of hanging.
template <class P>
bool eventually(P pred) {
  // A steady clock is not moved by changes to the system time, so the 60 s can't shrink or
  // stretch.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    // Checked after the predicate has failed, so one that holds at the first call returns true
    // whatever the time. The bound covers the polling; a predicate that blocks inside its own call
    // is not cut off.
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// Keeps the order of the history it is given, which the hub lists newest first. A human entry has
// no id, so its type is used as the name; an agent whose id is "human" would look the same here.
std::vector<std::string> history_actors(const json::Value& history) {
  std::vector<std::string> out;
  for (const auto& e : history) {
    const auto& a = e.at("actor");
    out.push_back(a.at("type") == "human" ? "human" : a.at("id").get<std::string>());
  }
  return out;
}

// The test thread takes the engine lock first, so the command on the worker can't finish and its
// running status stays visible for as long as the poll needs. Reading the agent list must not need
// the engine lock, or the poll itself would hang.
TEST_F(HubTest, AgentShowsRunningWhileItsCommandRunsThenIdle) {
  auto registered = hub->register_agent("cutter");
  // Optional, so the guard can be dropped in the middle of the test instead of at the end of its
  // scope.
  std::optional<MultiAgentHub::EngineLock::Guard> held;
  held.emplace(hub->engine().lock());

  // Starts as an error, so a worker that did not store its result can't pass for a success.
  CoreResult<CommandOutcome> result = std::unexpected(CoreError::validation("not run"));
  std::thread worker([&] { result = hub->execute_agent_command("cutter", marker(10)); });
  // A fatal assertion here would return while the worker is still joinable, and destroying such a
  // thread ends the process.
  EXPECT_TRUE(eventually([&] { return status_of(*hub, "cutter") == "running add_marker"; }));
  // Has to come before the join: the worker is waiting for this lock, and joining it first would
  // wait for ever.
  held.reset();
  worker.join();

  ASSERT_TRUE(result.has_value()) << result.error().display();
  auto agents = hub->list_agents();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].status, "idle");
  EXPECT_EQ(agents[0].connected_at, registered.connected_at);
  // Greater or equal, because two readings of the clock may give the same instant.
  EXPECT_GE(agents[0].last_action_at, registered.last_action_at);
}

// An agent's import copies with no lock held: others' commands run meanwhile, and a stop
// request (the client gone) ends the copy, reaps the cloning program and leaves nothing.
TEST_F(HubTest, AnAgentsImportCopiesOutsideTheLockAndStopsWhenAsked) {
  // Held for at most 20 s: a command waiting for the copy would see it done.
  ov_testing::HeldClone clone(dir.path() / "clone", std::chrono::seconds(20));
  ASSERT_NO_FATAL_FAILURE(reopen_with_clone_program(clone.program()));
  MultiAgentHub& h = *hub;
  h.register_agent("importer");
  const std::filesystem::path src = dir.path() / "outside" / "night.mov";
  std::filesystem::create_directories(src.parent_path());
  std::ofstream(src) << "frames";

  std::stop_source stop;
  CoreResult<CommandOutcome> result = std::unexpected(CoreError::validation("not run"));
  std::thread agent([&] {
    result = h.execute_agent_command("importer", cmd::ImportMedia{src.native(), MediaKind::Video, std::nullopt},
                                     std::nullopt, stop.get_token());
  });
  // Returns once the cloning program runs, so from here the import is known to be in the middle of
  // its copy.
  auto pid = clone.wait_started();
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(status_of(h, "importer"), "running import_media");
  // Runs to its end on this thread while the import is still held. The next check proves it did
  // not wait for the copy: had it done so, the clone would be done by now.
  ASSERT_TRUE(h.execute_agent_command("cutter", marker(3)).has_value());
  EXPECT_FALSE(clone.done());

  stop.request_stop();
  agent.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CoreError::io(std::string(ov_core::storage::kImportStopped)));
  EXPECT_TRUE(ov_testing::HeldClone::gone(*pid));
  EXPECT_EQ(status_of(h, "importer"), "idle");
  std::error_code ec;
  // With an error code, is_empty returns false when the folder can't be read, so a missing imports
  // folder fails here too.
  EXPECT_TRUE(std::filesystem::is_empty(root / "media" / "imports", ec));
  auto history = h.list_history();
  ASSERT_TRUE(history.has_value());
  // The one entry is the marker added during the copy; the stopped import has none.
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0]["command_name"], "add_marker");
}

// The copy an import makes is on the disk, data and name, before the engine lock is taken and
// before the bin item naming it is stored: the commit under the lock then has only the
// database's own pages to write, and a power cut never leaves an item naming an empty file.
// Whether the bytes are copied or the file is cloned.
TEST_F(HubTest, AnImportsCopyIsSyncedBeforeTheLockAndTheRecord) {
  ov_testing::TempDir scratch;
  ov_testing::HeldClone clone(scratch / "clone");
  // Released before it is used, so the program clones at once and does not hold the import.
  clone.release();
  struct Case {
    const char* name;
    std::string clone_program;
  };
  // /bin/false exits with a failure at once, so that case has to go through the byte copy.
  for (const Case& c : {Case{"bytes", "/bin/false"}, Case{"clone", clone.program()}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(reopen_with_clone_program(c.clone_program));
    // Counted anew in each case, so the checks below don't depend on what the case before it left
    // in the bin.
    const size_t before = with_store([](auto& s) { return s.list_media_newest_first()->size(); });
    const std::filesystem::path src = dir.path() / "outside" / c.name / "night.mov";
    std::filesystem::create_directories(src.parent_path());
    std::ofstream(src, std::ios::binary) << std::string(9 << 20, 'n');

    // The callback is asked at each logged sync and its answer kept as that entry's `seen`. This
    // is how the test learns how many items were stored at the moment of the sync, not afterwards.
    ov_testing::SyncLog log(hub->engine(),
                            [&] { return with_store([](auto& s) { return s.list_media_newest_first()->size(); }); });
    auto r = hub->execute_agent_command("importer", cmd::ImportMedia{src.native(), MediaKind::Video, std::nullopt});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const std::string rel_path = r->data.at("rel_path").get<std::string>();

    const auto imports = root / "media" / "imports";
    const auto synced = log.under(imports);
    // Covers the whole log, not just the imports folder: a sync made under the engine lock at some
    // other path fails as well.
    for (const auto& e : log.entries()) EXPECT_FALSE(e.under_lock) << e.path;
    // The copy's data first (under its hidden name), then the folder that gives it its name.
    ASSERT_EQ(synced.size(), 2u);
    // The hidden file lies in the folder it will be named in, so giving it its name is a rename
    // within one folder, and syncing that folder puts the name on the disk.
    EXPECT_EQ(synced[0].path.parent_path(), imports);
    EXPECT_TRUE(synced[0].path.filename().native().starts_with(".import-")) << synced[0].path;
    EXPECT_EQ(synced[1].path, imports);
    // Still the old count at both syncs, so the item was stored after them; the next line finds it
    // there once the command has returned.
    for (const auto& e : synced) EXPECT_EQ(e.seen, before) << e.path;
    EXPECT_EQ(with_store([](auto& s) { return s.list_media_newest_first()->size(); }), before + 1);
    EXPECT_EQ(std::filesystem::file_size(root / rel_path), 9u << 20);
  }
}

// A redo of an undone import takes its earlier copy when it still matches the source. When
// that copy is gone, the source is copied again, and that copy too is on the disk before the
// engine lock is taken and before the item is stored again. When the source is gone as well,
// the redo fails as before and leaves nothing.
TEST_F(HubTest, ARedoneImportsFreshCopyIsSyncedBeforeTheLock) {
  ASSERT_NO_FATAL_FAILURE(reopen_with_clone_program("/bin/false"));
  const auto imports = root / "media" / "imports";
  auto media_count = [&] { return with_store([](auto& s) { return s.list_media_newest_first()->size(); }); };
  enum class Gone { Nothing, Copy, CopyAndSource };
  struct Case {
    const char* name;
    Gone gone;
  };
  for (const Case& c : {Case{"copy kept", Gone::Nothing}, Case{"copy gone", Gone::Copy},
                        Case{"copy and source gone", Gone::CopyAndSource}}) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path src = dir.path() / "outside" / c.name / "take.mov";
    std::filesystem::create_directories(src.parent_path());
    std::ofstream(src, std::ios::binary) << std::string(9 << 20, 't');
    auto r = hub->execute_agent_command("importer", cmd::ImportMedia{src.native(), MediaKind::Video, std::nullopt});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const auto copy = root / r->data.at("rel_path").get<std::string>();
    // Undo takes the item out of the bin but leaves the copied file, which is what the first case
    // relies on. The other cases remove that file by hand.
    ASSERT_TRUE(hub->undo_last().has_value());
    if (c.gone != Gone::Nothing) std::filesystem::remove(copy);
    if (c.gone == Gone::CopyAndSource) std::filesystem::remove(src);
    // Taken after the undo, so a redo that works gives one more. With an empty bin at the start,
    // the cases go 0 to 1, then 1 to 2, and the last stays at 2.
    const size_t before = media_count();

    // Made after the import and the undo, so the syncs of the first copy are not in this log.
    ov_testing::SyncLog log(hub->engine(), media_count);
    auto redone = hub->redo_last();
    for (const auto& e : log.entries()) EXPECT_FALSE(e.under_lock) << e.path;
    const auto synced = log.under(imports);
    switch (c.gone) {
      case Gone::Nothing:
        ASSERT_TRUE(redone.has_value()) << redone.error().display();
        // The kept file is taken as it is. Nothing is written below the imports folder, so there
        // is nothing there to sync.
        EXPECT_TRUE(synced.empty());
        EXPECT_EQ(media_count(), before + 1);
        break;
      case Gone::Copy:
        ASSERT_TRUE(redone.has_value()) << redone.error().display();
        ASSERT_EQ(synced.size(), 2u);
        EXPECT_TRUE(synced[0].path.filename().native().starts_with(".import-")) << synced[0].path;
        EXPECT_EQ(synced[1].path, imports);
        for (const auto& e : synced) EXPECT_EQ(e.seen, before) << e.path;
        EXPECT_EQ(media_count(), before + 1);
        // The fresh copy takes a free name, which the item now names.
        EXPECT_EQ(std::filesystem::file_size(
                      root / with_store([](auto& s) { return s.list_media_newest_first()->front().rel_path; })),
                  9u << 20);
        break;
      case Gone::CopyAndSource:
        ASSERT_FALSE(redone.has_value());
        EXPECT_THAT(redone.error().display(), ::testing::HasSubstr("Source media not found"));
        EXPECT_EQ(media_count(), before);
        // The failed redo must not leave an empty or partial file under the old name.
        EXPECT_FALSE(std::filesystem::exists(copy));
        break;
    }
    // Runs after each case, the failing one included: a hidden file left here would be a copy that
    // was started and neither named nor removed.
    for (const auto& entry : std::filesystem::directory_iterator(imports))
      EXPECT_FALSE(entry.path().filename().native().starts_with(".import-")) << entry.path();
  }
}

// A redo that copies an import again can be stopped while it copies (the person's Cancel):
// nothing is redone, nothing of the copy stays, and the batch is still the one to redo. Run to
// its end, its progress covers the copy. Only a batch with an import is said to maybe copy.
TEST_F(HubTest, ARedoStoppedWhileItCopiesAgainLeavesItsBatchRedoable) {
  ASSERT_NO_FATAL_FAILURE(reopen_with_clone_program("/bin/false"));
  const std::filesystem::path src = dir.path() / "outside" / "take.mov";
  std::filesystem::create_directories(src.parent_path());
  std::ofstream(src, std::ios::binary) << std::string(3 << 20, 't');
  // A batch with no import: while it is the one to redo, the list of sources that may be copied is
  // empty. It is redone before the import starts, so it is no longer waiting when the import is
  // undone.
  ASSERT_TRUE(hub->execute_human_command(marker(4)).has_value());
  ASSERT_TRUE(hub->undo_last().has_value());
  EXPECT_THAT(hub->redo_imports().value(), ::testing::IsEmpty());
  ASSERT_TRUE(hub->redo_last().has_value());

  auto imported = hub->execute_human_command(cmd::ImportMedia{src.native(), MediaKind::Video, std::nullopt});
  ASSERT_TRUE(imported.has_value()) << imported.error().display();
  ASSERT_TRUE(hub->undo_last().has_value());
  // Without its earlier copy the redo has to go back to the source, which gives it a copy long
  // enough to stop. It also frees the name take.mov.
  std::filesystem::remove(root / imported->data.at("rel_path").get<std::string>());
  const auto imports = root / "media" / "imports";
  auto media_count = [&] { return with_store([](auto& s) { return s.list_media_newest_first()->size(); }); };

  // Held for at most 20 s: a redo that did not stop would finish meanwhile.
  ov_testing::TempDir scratch;
  ov_testing::HeldClone clone(scratch / "clone", std::chrono::seconds(20));
  // The undone batch outlives the reopening: the new hub still names its source as the one to
  // redo, so this state comes from the project and not from the old hub's memory.
  ASSERT_NO_FATAL_FAILURE(reopen_with_clone_program(clone.program()));
  EXPECT_THAT(hub->redo_imports().value(), ElementsAre(src));
  std::stop_source stop;
  CoreResult<uint64_t> stopped = std::unexpected(CoreError::validation("not run"));
  // The empty second argument means no progress is reported; the stop token alone matters in this
  // run.
  std::thread person([&] { stopped = hub->redo_last(stop.get_token(), {}); });
  auto pid = clone.wait_started();
  ASSERT_TRUE(pid.has_value());
  stop.request_stop();
  person.join();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), CoreError::io(std::string(ov_core::storage::kImportStopped)));
  EXPECT_TRUE(ov_testing::HeldClone::gone(*pid));
  // The program was ended before its copy was complete, so the redo did not simply wait for it and
  // fail afterwards.
  EXPECT_FALSE(clone.done());
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(imports, ec));
  EXPECT_EQ(media_count(), 0u);
  // Same answer as before the attempt: the stop did not use up the batch, and it can be redone
  // below.
  EXPECT_THAT(hub->redo_imports().value(), ElementsAre(src));

  // Back to the byte copy, so the second attempt is not held and can report how far it has come.
  ASSERT_NO_FATAL_FAILURE(reopen_with_clone_program("/bin/false"));
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  // A default stop token has no source behind it, so this redo can't be stopped.
  auto redone = hub->redo_last({}, [&](uint64_t done, uint64_t total) { reports.emplace_back(done, total); });
  ASSERT_TRUE(redone.has_value()) << redone.error().display();
  // The number of commands redone, not of bytes or files: the batch holds the one import.
  EXPECT_EQ(*redone, 1u);
  EXPECT_EQ(media_count(), 1u);
  // The fresh copy took the name the removed one left free, and stays: the item names it.
  EXPECT_EQ(with_store([](auto& s) { return s.list_media_newest_first()->front().rel_path; }),
            "media/imports/take.mov");
  EXPECT_EQ(std::filesystem::file_size(imports / "take.mov"), 3u << 20);
  ASSERT_FALSE(reports.empty());
  // The last report must say all of it is done: 3 << 20 is 3145728 bytes, for both the part and
  // the total.
  EXPECT_EQ(reports.back(), std::make_pair(uint64_t{3} << 20, uint64_t{3} << 20));
  EXPECT_THAT(hub->redo_imports().value(), ::testing::IsEmpty());
}

// A stop between pieces of the byte copy (the person's Cancel in the bin) leaves nothing: no
// file, no item, no history.
TEST_F(HubTest, AnImportStoppedBetweenPiecesLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(reopen_with_clone_program("/bin/false"));
  const std::filesystem::path src = dir.path() / "outside" / "long.mov";
  std::filesystem::create_directories(src.parent_path());
  // 12582912 bytes, enough for the copy to take more than one piece. If it were made in one, its
  // first report would already be the full size and the check below would fail.
  std::ofstream(src, std::ios::binary) << std::string(12 << 20, 'l');

  std::stop_source stop;
  uint64_t last_done = 0;
  auto r = hub->execute_human_command(cmd::ImportMedia{src.native(), MediaKind::Video, std::nullopt},
                                      stop.get_token(), [&](uint64_t done, uint64_t) {
                                        last_done = done;
                                        // The stop is asked for from inside the progress report,
                                        // so it falls between two pieces with no thread and no
                                        // timing. A report of 0 is let pass, so that some bytes
                                        // are written before the copy ends and there is something
                                        // to clean up.
                                        if (done > 0) stop.request_stop();
                                      });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::io(std::string(ov_core::storage::kImportStopped)));
  EXPECT_GT(last_done, 0u);
  // Less than the whole file was reported, so the copy ended early and was not completed and then
  // thrown away.
  EXPECT_LT(last_done, 12u << 20);
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(root / "media" / "imports", ec));
  EXPECT_TRUE(with_store([](auto& s) { return s.list_media_newest_first()->empty(); }));
  auto history = hub->list_history();
  ASSERT_TRUE(history.has_value());
  EXPECT_TRUE(history->empty());
}

// The status has to be set back on the failing path too, or the agent would seem to be busy with a
// command that is over. The engine's error comes through with its kind and text unchanged.
TEST_F(HubTest, FailingAgentCommandLeavesTheAgentIdleAndPassesTheErrorOn) {
  hub->register_agent("cutter");
  auto r = hub->execute_agent_command("cutter", cmd::MoveClip{ids::ClipId("clip_missing"), 5});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::NotFound);
  EXPECT_EQ(r.error().display(), "Not found: Clip clip_missing");
  EXPECT_EQ(status_of(*hub, "cutter"), "idle");
}

// Running a command does not register the agent: the list stays empty, yet the history still names
// the actor by the id that was passed in.
TEST_F(HubTest, UnregisteredAgentRunsCommandsWithoutARecord) {
  auto r = hub->execute_agent_command("drifter", marker(4));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(hub->list_agents().empty());
  auto history = hub->list_history();
  ASSERT_TRUE(history.has_value());
  EXPECT_THAT(history_actors(*history), ElementsAre("drifter"));
}

// The subscription is made before the first command and read after both have returned. The read
// does not wait, so the events must already be queued by then.
TEST_F(HubTest, CommandsReachSubscribersWithTheirActor) {
  auto events = hub->subscribe_events();
  ASSERT_TRUE(hub->execute_agent_command("cutter", marker(1, "agent")).has_value());
  ASSERT_TRUE(hub->execute_human_command(marker(2, "human")).has_value());
  std::vector<json::Value> seen;
  // Stops at the first answer that is not a value, which is how an empty queue ends the loop.
  for (auto r = events.try_recv(); r.status == sys::RecvStatus::Value; r = events.try_recv())
    seen.push_back(commands::event_to_json(*r.value));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["event"], "command_executed");
  EXPECT_EQ(seen[0]["command_name"], "add_marker");
  EXPECT_EQ(seen[0]["actor"], (json::Value{{"type", "agent"}, {"id", "cutter"}}));
  // Compares the whole object, so an id added to the human actor would fail here.
  EXPECT_EQ(seen[1]["actor"], (json::Value{{"type", "human"}}));
}

// Two agents and the human in interleaved batches: one undo takes back the newest batch
// whole, whoever else worked in between.
TEST_F(HubTest, UndoTakesBackWholeBatchesAcrossInterleavedActors) {
  // One batch id shared by two of cutter's commands, with the human's marker between them. The hub
  // must group by this id and not by neighbouring entries.
  const auto batch = ids::UndoBatchId::new_id();
  ASSERT_TRUE(hub->execute_agent_command("cutter", marker(1), batch).has_value());
  ASSERT_TRUE(hub->execute_human_command(marker(2)).has_value());
  ASSERT_TRUE(hub->execute_agent_command("cutter", marker(3), batch).has_value());
  ASSERT_TRUE(hub->execute_agent_command("colorist", marker(4)).has_value());
  ASSERT_TRUE(hub->execute_agent_command("colorist", marker(5)).has_value());

  auto history = hub->list_history();
  ASSERT_TRUE(history.has_value());
  EXPECT_THAT(history_actors(*history), ElementsAre("colorist", "colorist", "cutter", "human", "cutter"));
  // Commands without a batch are each their own.
  EXPECT_NE((*history)[0]["undo_batch_id"], (*history)[1]["undo_batch_id"]);
  // Newest first, so cutter's markers 3 and 1 are at indexes 2 and 4, with the human's at 3.
  EXPECT_EQ((*history)[2]["undo_batch_id"], batch.str());
  EXPECT_EQ((*history)[4]["undo_batch_id"], batch.str());

  EXPECT_EQ(hub->undo_last().value(), 1u);  // colorist's second marker
  EXPECT_EQ(hub->undo_last().value(), 1u);  // colorist's first
  EXPECT_EQ(hub->undo_last().value(), 2u);  // both of cutter's, across the human's marker
  // Five markers less 1, 1 and 2 leave the human's. The redo then brings back the batch undone
  // last, cutter's two, which makes 3.
  EXPECT_EQ(marker_count(), 1u);
  EXPECT_EQ(hub->redo_last().value(), 2u);
  EXPECT_EQ(marker_count(), 3u);
}

// The two refusals differ in kind: an empty undo has a kind of its own, while an empty redo is a
// plain validation error. Callers that tell them apart rely on this.
TEST_F(HubTest, NothingToUndoAndNothingToRedoPassThrough) {
  auto undo = hub->undo_last();
  ASSERT_FALSE(undo.has_value());
  EXPECT_EQ(undo.error().kind(), CoreError::Kind::NothingToUndo);
  auto redo = hub->redo_last();
  ASSERT_FALSE(redo.has_value());
  EXPECT_EQ(redo.error().kind(), CoreError::Kind::Validation);
}

// Reverts the older of two entries while the newer stays. A second revert of the same entry is
// refused as invalid, and an unknown id as not found, so the two mistakes can be told apart.
TEST_F(HubTest, RevertOneEntryThroughTheHub) {
  auto events = hub->subscribe_events();
  auto first = hub->execute_agent_command("cutter", marker(1));
  auto second = hub->execute_agent_command("cutter", marker(2));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->history_entry_id.has_value());

  ASSERT_TRUE(hub->revert_history_entry(*first->history_entry_id).has_value());
  EXPECT_EQ(marker_count(), 1u);
  auto again = hub->revert_history_entry(*first->history_entry_id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), CoreError::Kind::Validation);
  auto missing = hub->revert_history_entry(ids::HistoryEntryId("hist_nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::NotFound);

  std::vector<std::string> names;
  for (auto r = events.try_recv(); r.status == sys::RecvStatus::Value; r = events.try_recv())
    names.emplace_back(commands::event_name(*r.value));
  // Two commands and the one revert that worked, which is announced as an undo. The two refused
  // reverts send nothing.
  EXPECT_THAT(names, ElementsAre("command_executed", "command_executed", "undo_applied"));
}

// Seeing an item is not an edit: the flag changes in the store, but there is no history entry, so
// the next undo can't land on it.
TEST_F(HubTest, MarkMediaSeenLeavesNoHistory) {
  auto id = add_media("media/a.png", MediaKind::Image);
  // The last argument sets the unseen flag, so there is something for the hub to clear.
  ASSERT_TRUE(with_store([&](auto& s) { return s.update_media_rating(id, CurationRating::None, true); }));
  ASSERT_TRUE(hub->mark_media_seen(id).has_value());
  EXPECT_FALSE(with_store([&](auto& s) { return s.get_media(id); }).value()->unseen);
  EXPECT_TRUE(hub->list_history().value().empty());
  EXPECT_EQ(hub->undo_last().error().kind(), CoreError::Kind::NothingToUndo);
}

// The chain is a to b to c. Asking for a gives b and c, so the walk follows links beyond the
// direct neighbour, and the starting node is not in its own result.
TEST_F(HubTest, DownstreamNodesThroughTheHub) {
  auto add = [&](std::string name) {
    auto r = hub->execute_human_command(cmd::AddNode{std::nullopt, std::move(name), node_kind::MediaInput{},
                                                     json::Value::object(), std::nullopt});
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return ids::NodeId(r->data.at("id").get<std::string>());
  };
  auto a = add("a"), b = add("b"), c = add("c");
  ASSERT_TRUE(hub->execute_human_command(cmd::ConnectNodes{a, "out", b, "in"}).has_value());
  ASSERT_TRUE(hub->execute_human_command(cmd::ConnectNodes{b, "out", c, "in"}).has_value());
  auto down = hub->downstream_nodes(a);
  ASSERT_TRUE(down.has_value()) << down.error().display();
  EXPECT_THAT(*down, ElementsAre(b, c));
}

// ---- Automatic clip length ----

struct AutoCase {
  // Becomes the test's name through the lambda at the end of the suite, so it must be unique there
  // and hold letters, digits or underscores.
  const char* name;
  MediaKind kind;
  const char* rel_path;
  const char* file;  // "wav10.02", "wav0.1875", "mp4_2s", "" (no file)
  bool ntsc;         // the clip's track sits on a 30000/1001 timeline, else the 24/1 one
  bool missing_track;
  // Zero or less asks for the length to be filled in; a positive number is a choice already made
  // and is kept.
  int64_t duration_in;
  int64_t expected;
};

class AutoDuration : public HubTest, public ::testing::WithParamInterface<AutoCase> {};

// Builds the media file if the case has one, picks the track and passes the command to the
// resolution step alone. The clip is not sent to the engine, which is why a track that does not
// exist can be tried here.
TEST_P(AutoDuration, FillsTheLengthFromTheMedia) {
  const AutoCase& c = GetParam();
  const std::string file = c.file;
  if (file == "wav10.02" || file == "wav0.1875") {
    make_media(c.rel_path, {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono", "-t",
                            file == "wav10.02" ? "10.02" : "0.1875", "-c:a", "pcm_s16le"});
  } else if (file == "mp4_2s") {
    // Made at 25 frames a second on purpose of the check: its 50 frames must come out as 48 on the
    // 24 fps timeline, so the seconds are converted and the file's own frame count is not used.
    make_media(c.rel_path, {"-f", "lavfi", "-i", "color=c=black:s=16x16:r=25", "-t", "2", "-c:v", "mpeg4"});
  }

  ids::TrackId track = track_of_kind(TrackKind::Video).id;
  if (c.ntsc) {
    auto tl = hub->execute_human_command(cmd::CreateTimeline{"NTSC", 30000, 1001, 1920, 1080});
    ASSERT_TRUE(tl.has_value()) << tl.error().display();
    auto tr = hub->execute_human_command(
        cmd::AddTrack{ids::TimelineId(tl->data.at("id").get<std::string>()), "V", TrackKind::Video, 0});
    ASSERT_TRUE(tr.has_value()) << tr.error().display();
    track = ids::TrackId(tr->data.at("id").get<std::string>());
  }
  // Comes after the NTSC choice and replaces its track, so a case with both flags would count as a
  // missing track.
  if (c.missing_track) track = ids::TrackId("trk_missing");

  auto media = add_media(c.rel_path, c.kind);
  Command in = cmd::AddClip{track, "clip", clip_source::Media{media}, 0, c.duration_in, 0, 1.0};
  Command out = hub->resolve_auto_clip_duration(in);
  EXPECT_EQ(std::get<cmd::AddClip>(out).duration_frames, c.expected);
}

// Length is seconds times the timeline's rate, rounded to the nearest frame: 10.02 s gives 240.48,
// so 240, at 24 fps and 300.3, so 300, at 30000/1001. 0.1875 s gives exactly 4.5, so 5. The four
// second fallback is 96 frames at 24 fps and 119.88, so 120, on the NTSC timeline. The file
// outside the project does last 10.02 s; getting 96 and not 240 shows that it was not used.
INSTANTIATE_TEST_SUITE_P(
    Hub, AutoDuration,
    ::testing::Values(
        AutoCase{"ImageIsFourSeconds", MediaKind::Image, "media/a.png", "", false, false, 0, 96},
        AutoCase{"NegativeLengthIsFilled", MediaKind::Image, "media/a.png", "", false, false, -5, 96},
        AutoCase{"PositiveLengthIsKept", MediaKind::Image, "media/a.png", "", false, false, 1, 1},
        AutoCase{"PositiveLengthKeptForProbedAudio", MediaKind::Audio, "media/a.wav", "wav10.02", false, false,
                 500, 500},
        AutoCase{"AudioOnNtscTimeline", MediaKind::Audio, "media/a.wav", "wav10.02", true, false, 0, 300},
        AutoCase{"VideoIsProbed", MediaKind::Video, "media/v.mp4", "mp4_2s", false, false, 0, 48},
        AutoCase{"HalfFrameRoundsAwayFromZero", MediaKind::Audio, "media/b.wav", "wav0.1875", false, false, 0, 5},
        AutoCase{"MissingTrackUses24Fps", MediaKind::Audio, "media/a.wav", "wav10.02", false, true, 0, 240},
        AutoCase{"FailedProbeIsFourSeconds", MediaKind::Audio, "media/gone.wav", "", false, false, 0, 96},
        AutoCase{"PathOutsideTheProjectIsNotProbed", MediaKind::Audio, "../outside.wav", "wav10.02", false, false,
                 0, 96},
        AutoCase{"ThreeDModelIsFourSeconds", MediaKind::Model3D, "media/m.glb", "", true, false, 0, 120}),
    [](const auto& info) { return std::string(info.param.name); });

// A medium whose file would never answer (a named pipe nobody writes, as on a stalled mount)
// gets the fallback length without being read, and the resolution says why; so does one that can't be read. Neither is a time-out.
TEST_F(HubTest, AutoDurationGivesUpOnAFileThatGivesNoLength) {
  ov_mcp::hub::HubOptions options{&keys};
  // Long enough that a slow machine does not reach it, so a time-out reported below would mean the
  // pipe was really waited on.
  options.probe_time_limit = std::chrono::seconds(20);
  ASSERT_NO_FATAL_FAILURE(reopen_with(options));
  std::filesystem::create_directories(root / "media");
  // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody does
  // here.
  ASSERT_EQ(::mkfifo((root / "media/stalled.wav").c_str(), 0600), 0);
  const auto track = track_of_kind(TrackKind::Dialogue).id;
  auto add = [&](const char* rel_path) -> Command {
    return cmd::AddClip{track, "c", clip_source::Media{add_media(rel_path, MediaKind::Audio)}, 0, 0, 0, 1.0};
  };

  // The second argument picks the form that returns the command together with the probe's error
  // and time-out flag; the form with one argument returns just the command.
  auto stalled = hub->resolve_auto_clip_duration(add("media/stalled.wav"), {});
  EXPECT_EQ(std::get<cmd::AddClip>(stalled.command).duration_frames, 96);
  EXPECT_FALSE(stalled.probe_timed_out);
  ASSERT_TRUE(stalled.probe_error.has_value());
  EXPECT_THAT(stalled.probe_error->display(), ::testing::HasSubstr("is not a media file"));
  // The agents' form gives up the same way.
  EXPECT_EQ(std::get<cmd::AddClip>(hub->resolve_auto_clip_duration(add("media/stalled.wav"))).duration_frames, 96);

  // The item is in the bin but its file was not made. The length is the same as for the pipe, so
  // the error text is what tells the two apart.
  auto gone = hub->resolve_auto_clip_duration(add("media/gone.wav"), {});
  EXPECT_EQ(std::get<cmd::AddClip>(gone.command).duration_frames, 96);
  EXPECT_FALSE(gone.probe_timed_out);
  ASSERT_TRUE(gone.probe_error.has_value());
  EXPECT_THAT(gone.probe_error->display(), ::testing::HasSubstr("cannot open "));

  // Nothing to probe, nothing to tell.
  auto title = hub->resolve_auto_clip_duration(
      cmd::AddClip{track_of_kind(TrackKind::Titles).id, "t", clip_source::Title{"Hi"}, 0, 0, 0, 1.0}, {});
  EXPECT_FALSE(title.probe_error.has_value());
}

// Each command must come back equal in all its fields. A title has no file to measure, so its
// length stays 0 and is not set to the fallback.
TEST_F(HubTest, AutoDurationLeavesOtherCommandsAlone) {
  const auto track = track_of_kind(TrackKind::Titles).id;
  Command title = cmd::AddClip{track, "t", clip_source::Title{"Hello"}, 0, 0, 0, 1.0};
  EXPECT_EQ(hub->resolve_auto_clip_duration(title), title);
  // An item missing from the store differs from one whose file can't be read: there is no fallback
  // of 96 here, and the 0 is passed on.
  Command unknown_media = cmd::AddClip{track, "t", clip_source::Media{ids::MediaId("med_none")}, 0, 0, 0, 1.0};
  EXPECT_EQ(hub->resolve_auto_clip_duration(unknown_media), unknown_media);
  Command m = marker(7);
  EXPECT_EQ(hub->resolve_auto_clip_duration(m), m);
}

// The same resolution is part of running an agent's command, so a length of 0 is replaced before
// the clip is stored.
TEST_F(HubTest, AgentAddClipIsStoredWithTheProbedLength) {
  make_media("media/a.wav", {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono", "-t", "10.02", "-c:a", "pcm_s16le"});
  auto media = add_media("media/a.wav", MediaKind::Audio);
  const auto track = track_of_kind(TrackKind::Video).id;
  auto r = hub->execute_agent_command("cutter",
                                      cmd::AddClip{track, "dialogue", clip_source::Media{media}, 12, 0, 0, 1.0});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  auto clips = with_store([&](auto& s) { return *s.list_clips_for_timeline(timeline.id); });
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].duration_frames, 240);  // 10.02 s at 24 fps
  // The start the agent asked for stays as it was; the length alone is filled in.
  EXPECT_EQ(clips[0].start_frame, 12);
}

// The resolution step lets the unknown id through unchanged, so the refusal has to come from
// running the command.
TEST_F(HubTest, UnknownMediaClipIsRefusedByTheEngine) {
  const auto track = track_of_kind(TrackKind::Video).id;
  auto r = hub->execute_agent_command(
      "cutter", cmd::AddClip{track, "c", clip_source::Media{ids::MediaId("med_none")}, 0, 0, 0, 1.0});
  ASSERT_FALSE(r.has_value());
}

// ---- Many agents at once ----

TEST_F(HubTest, AgentsOnManyThreadsEachGetTheirOwnHistory) {
  constexpr int kAgents = 4;
  constexpr int kCommands = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int a = 0; a < kAgents; ++a) {
    // Each thread works on its own copy of the hub, and the copies share one project and one agent
    // list, as the totals read through the original show. The lambda is mutable because captured
    // copies are otherwise const.
    threads.emplace_back([&, a, copy = *hub]() mutable {
      const std::string id = "agent-" + std::to_string(a);
      copy.register_agent(id);
      // One batch for the agent's whole run, so its 20 commands are undone together.
      const auto batch = ids::UndoBatchId::new_id();
      for (int i = 0; i < kCommands; ++i) {
        // Frames are a * 1000 + i, so agent 2 uses 2000 to 2019 and no two threads mark the same
        // frame; the human starts at 9000.
        if (!copy.execute_agent_command(id, marker(a * 1000 + i), batch)) ++failures;
        (void)copy.list_agents();
      }
    });
  }
  // The human's commands have no batch, and a snapshot is read between them while the agents are
  // writing.
  threads.emplace_back([&, copy = *hub]() mutable {
    for (int i = 0; i < kCommands; ++i) {
      if (!copy.execute_human_command(marker(9000 + i))) ++failures;
      if (!copy.project_snapshot()) ++failures;
    }
  });
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  // Four agents and the human with 20 commands each make 100 markers.
  EXPECT_EQ(marker_count(), size_t{(kAgents + 1) * kCommands});
  auto agents = hub->list_agents();
  ASSERT_EQ(agents.size(), size_t{kAgents});
  for (const auto& a : agents) EXPECT_EQ(a.status, "idle");

  auto history = hub->list_history().value();
  std::map<std::string, int> per_actor;
  for (const auto& actor : history_actors(history)) ++per_actor[actor];
  for (int a = 0; a < kAgents; ++a) EXPECT_EQ(per_actor["agent-" + std::to_string(a)], kCommands);
  EXPECT_EQ(per_actor["human"], kCommands);

  // Each agent's batch comes back whole, newest first, however the threads interleaved.
  uint64_t undone = 0;
  // Ends at the first undo that fails, when nothing is left. The sum of 100 comes from 24 steps:
  // four agent batches of 20 and the human's 20 commands one by one.
  for (auto r = hub->undo_last(); r; r = hub->undo_last()) undone += *r;
  EXPECT_EQ(undone, uint64_t{(kAgents + 1) * kCommands});
}

}  // namespace
}  // namespace ov_hub_test

// The sweep at a project's opening: what killed writers left goes, whatever a live writer
// holds (in any process) or a record names stays.
#include "ov/project/sweep.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "engine_test_fixture.hpp"
#include "ov/core/sys/owned_temp.hpp"
#include "ov/project/import.hpp"

namespace fs = std::filesystem;

namespace ov_test {
namespace {

namespace storage = ov_core::storage;

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// An import copy made by another process, which holds it (staged, or settled under its name)
// until the test kills it, as a crash would.
struct ChildImport {
  pid_t pid = -1;
  fs::path copy;

  ChildImport(const fs::path& root, const fs::path& source, bool named) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      storage::ImportOptions options;
      options.clone_program = "/bin/false";
      auto staged = storage::stage_import(root, source, options);
      if (staged && named && !staged->settle()) staged = std::unexpected(CoreError::io("not settled"));
      std::string path = staged ? staged->temp_path().native() : std::string();
      path += '\n';
      (void)!::write(fds[1], path.data(), path.size());
      for (;;) ::pause();
    }
    ::close(fds[1]);
    std::string got;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') got += c;
    ::close(fds[0]);
    copy = got;
  }
  void kill_now() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~ChildImport() { kill_now(); }
};

class Sweep : public EngineTest {
 protected:
  fs::path root() { return store().root(); }
  fs::path imports() { return root() / "media" / "imports"; }
  fs::path source(const std::string& name) {
    const fs::path p = dir.path() / "outside" / name;
    write_file(p, "bytes of " + name);
    return p;
  }
  MediaItem import(const std::string& name) {
    auto out = ok(cmd::ImportMedia{source(name).native(), MediaKind::Video, std::nullopt});
    auto m = json::from_value<MediaItem>(out.data);
    EXPECT_TRUE(m.has_value());
    return m ? *m : MediaItem{};
  }
  std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().native());
    return names;
  }
};

TEST_F(Sweep, RemovesWhatKilledImportsLeftAndKeepsWhatIsNamedOrHeld) {
  // Killed part way: a temporary copy, and a named copy whose record never committed.
  ChildImport dead_part(root(), source("take.mov"), false);
  ChildImport dead_named(root(), source("take.mov"), true);
  // Live writers in another process and in this one.
  ChildImport live_part(root(), source("live_a.mov"), false);
  ChildImport live_named(root(), source("live_b.mov"), true);
  auto mine = storage::stage_import(root(), source("mine.mov"));
  ASSERT_TRUE(mine.has_value());
  ASSERT_TRUE(mine->settle().has_value());
  for (const auto* c : {&dead_part, &dead_named, &live_part, &live_named}) ASSERT_TRUE(fs::exists(c->copy));
  EXPECT_EQ(dead_named.copy, imports() / "take.mov");
  dead_part.kill_now();
  dead_named.kill_now();

  // Named by a media item, and by an undone import (whose redo reuses its copy).
  const MediaItem kept = import("kept.mov");
  const MediaItem undone = import("undone.mov");
  ASSERT_TRUE(engine->undo_last().has_value());
  // Not the sweep's: a folder and a symbolic link.
  fs::create_directories(imports() / "folder");
  fs::create_symlink(dead_named.copy, imports() / "link.mov");

  const auto counts = storage::sweep_project_temporaries(root());
  EXPECT_EQ(counts.temporaries, 1u);
  EXPECT_EQ(counts.unnamed_imports, 1u);
  EXPECT_FALSE(fs::exists(dead_part.copy));
  EXPECT_FALSE(fs::exists(dead_named.copy));
  EXPECT_EQ(listing(imports()), (std::set<std::string>{live_part.copy.filename().native(), "live_b.mov", "mine.mov",
                                                       "kept.mov", "undone.mov", "folder", "link.mov"}));

  // The undone import comes back with its own copy.
  ASSERT_EQ(engine->redo_last().value(), 1u);
  auto back = store().get_media(undone.id);
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ((*back)->rel_path, "media/imports/undone.mov");
  EXPECT_EQ(kept.rel_path, "media/imports/kept.mov");

  // The name the killed import held is free again.
  EXPECT_EQ(import("take.mov").rel_path, "media/imports/take.mov");

  // Once their writers are gone, what they held goes too.
  live_part.kill_now();
  live_named.kill_now();
  mine = storage::StagedImport();
  const auto later = storage::sweep_project_temporaries(root());
  EXPECT_EQ(later.temporaries, 1u);
  EXPECT_EQ(later.unnamed_imports, 1u);
  EXPECT_EQ(listing(imports()), (std::set<std::string>{"kept.mov", "undone.mov", "take.mov", "folder", "link.mov"}));
}

TEST_F(Sweep, APlacedCopyIsHeldUntilItsRecordCommits) {
  // A caller's transaction around the command: its record is not on the disk until it commits.
  exec("BEGIN IMMEDIATE");
  const MediaItem m = import("held.mov");
  EXPECT_EQ(storage::sweep_project_temporaries(root()).unnamed_imports, 0u);
  EXPECT_TRUE(fs::exists(root() / m.rel_path));
  exec("COMMIT");
  EXPECT_EQ(storage::sweep_project_temporaries(root()).unnamed_imports, 0u);
  EXPECT_TRUE(fs::exists(root() / m.rel_path));
}

TEST_F(Sweep, RemovesGeneratedFilesNoRecordNamesAndKeepsWhatAJobToResumeLeft) {
  namespace sys = ov_core::sys;
  const fs::path generated = root() / "media" / "generated";
  // Jobs as programs leave them: one completed, one failed, one left running after its
  // provider gave a request id (to be resumed), one left running without one (to be failed).
  auto job = [&](std::optional<std::string> request_id, std::optional<JobStatus> end) {
    auto booked = ok(cmd::SubmitAsyncJob{std::nullopt, "fal", "flux", std::string("p"), json::Value::object(), 0.1});
    const AsyncJob j = *json::from_value<AsyncJob>(booked.data);
    EXPECT_TRUE(engine->set_job_running(j.id, 0.5f).has_value());
    if (request_id) {
      EXPECT_TRUE(engine->set_job_remote_ref(j.id, *request_id, std::string("https://q/s")).has_value());
    }
    if (end == JobStatus::Completed) {
      EXPECT_TRUE(engine->complete_async_job(j.id, "media/generated/" + j.id.str() + ".png", MediaKind::Image,
                                             std::nullopt).has_value());
    }
    if (end == JobStatus::Failed) {
      EXPECT_TRUE(engine->fail_async_job(j.id, "no").has_value());
    }
    return j.id.str();
  };
  const std::string completed = job("r1", JobStatus::Completed);
  const std::string failed = job("r2", JobStatus::Failed);
  const std::string resumable = job("r3", std::nullopt);
  const std::string no_id = job(std::nullopt, std::nullopt);
  const std::string hex(32, 'a');
  const std::string previs = "previs_clay_" + hex + ".mp4";
  const std::string recorded_previs = "previs_pbr_" + std::string(32, 'b') + ".mp4";
  ASSERT_TRUE(store().insert_media(MediaItem{ids::MediaId::new_id(), "media/generated/" + recorded_previs,
                                             MediaKind::Video, std::nullopt, true, CurationRating::None,
                                             Actor::agent("3d_engine"), engine->clock().now()}).has_value());
  struct Entry {
    std::string name;
    bool stays;
  };
  const std::vector<Entry> entries{
      {completed + ".png", true},                    // its job's record names it
      {completed + ".mp4", false},                   // a result its job's record does not name
      {failed + ".png", false},                      // its job is over
      {"." + failed + ".png.tmp-7-0", false},        // a temporary of a job that is over
      {resumable + ".png", true},                    // for the run that resumes the job
      {"." + resumable + ".png.tmp-7-1", true},      // the same, cut short or whole
      {"." + resumable + ".headers.tmp-7-2", true},  // the same
      {no_id + ".png", false},                       // its job cannot be resumed
      {previs, false},                               // a previs video no record names
      {recorded_previs, true},                       // one the bin names
      {"still_f12.png", true},                       // the person's own export
      {"job_unknown.png", true},                     // no job of this project
      {"notes.txt", true},
  };
  for (const auto& e : entries) write_file(generated / e.name, "bytes");
  // An unrecorded previs video whose writer still holds it, and another job's result likewise.
  auto live_previs = sys::OwnedTemp::create_file(generated / ("previs_depth_" + hex + ".mp4"));
  ASSERT_TRUE(live_previs.has_value());
  ASSERT_TRUE(live_previs->commit().has_value());
  auto live_result = sys::OwnedTemp::create_file(generated / (failed + ".webp"));
  ASSERT_TRUE(live_result.has_value());
  ASSERT_TRUE(live_result->commit().has_value());

  const auto counts = storage::sweep_project_temporaries(root());
  std::set<std::string> expected{"previs_depth_" + hex + ".mp4", failed + ".webp"};
  size_t gone_named = 0;
  for (const auto& e : entries) {
    if (e.stays) expected.insert(e.name);
    else gone_named += e.name.front() != '.';
  }
  EXPECT_EQ(listing(generated), expected);
  EXPECT_EQ(counts.unnamed_generated, gone_named);
  EXPECT_EQ(counts.temporaries, 1u);

  // Once their writers let go unrecorded, they go too.
  live_previs = sys::OwnedTemp();
  live_result = sys::OwnedTemp();
  EXPECT_EQ(storage::sweep_project_temporaries(root()).unnamed_generated, 2u);
  EXPECT_FALSE(fs::exists(generated / (failed + ".webp")));
}

TEST_F(Sweep, RemovesAbandonedOwnedTemporariesOfTheProjectsFolders) {
  namespace sys = ov_core::sys;
  for (std::string_view folder : storage::kTemporaryFolders) {
    SCOPED_TRACE(folder);
    const fs::path dir_path = root() / folder;
    fs::create_directories(dir_path);
    const auto before = listing(dir_path);
    auto abandoned = sys::OwnedTemp::create_file(dir_path / "out.mp4");
    ASSERT_TRUE(abandoned.has_value());
    const fs::path left = abandoned->path();
    abandoned->release();
    auto live = sys::OwnedTemp::create_folder(dir_path / "pack");
    ASSERT_TRUE(live.has_value());
    write_file(dir_path / "finished.png", "png");

    storage::sweep_project_temporaries(root());
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(live->path()));
    EXPECT_TRUE(fs::exists(dir_path / "finished.png"));
    auto after = listing(dir_path);
    for (const auto& n : before) EXPECT_TRUE(after.contains(n)) << n;
  }
}

}  // namespace
}  // namespace ov_test

/*
 * Checks temporaries that a writer keeps locked until they are committed under their final name,
 * and the sweep that removes those no live writer holds. Dropping an uncommitted one in this
 * process deletes it, so an abandoned one is made by killing a forked writer. Its constructor
 * waits for the temporary's name over a pipe, so the temporary already exists and is held when a
 * test goes on.
 */
#include "ov/core/sys/owned_temp.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "ov/core/sys/files.hpp"
#include "ov/testing/temp_dir.hpp"

namespace fs = std::filesystem;
namespace sys = ov_core::sys;

namespace {

// A writer in another process, holding a temporary for `final_path` until it is killed.
struct ChildWriter {
  pid_t pid = -1;
  fs::path temp;

  ChildWriter(const fs::path& final_path, bool folder) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      // `made` must stay alive in the child, since its destructor would remove the temporary; the
      // endless pause below sees to that.
      auto made = folder ? sys::OwnedTemp::create_folder(final_path) : sys::OwnedTemp::create_file(final_path);
      std::string name = made ? made->path().native() : std::string();
      // The line break goes out even when creation failed, so the parent stops reading and is left
      // with an empty path, which the test checks for.
      name += '\n';
      (void)!::write(fds[1], name.data(), name.size());
      for (;;) ::pause();
    }
    ::close(fds[1]);
    std::string got;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') got += c;
    ::close(fds[0]);
    temp = got;
  }
  // SIGKILL lets no destructor run, so the temporary stays behind. Waiting for the process ensures
  // its descriptors, and the locks on them, are gone before a sweep. Setting pid to -1 makes a
  // second call, such as the destructor's, do nothing.
  void kill_now() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~ChildWriter() { kill_now(); }
};

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(OwnedTemp, CommitNamesTheFileAndADroppedOneLeavesNothing) {
  ov_testing::TempDir dir;
  {
    auto temp = sys::OwnedTemp::create_file(dir / "out.mp4");
    ASSERT_TRUE(temp);
    EXPECT_TRUE(sys::is_owned_temp_name(temp->path().filename().native()));
    ASSERT_EQ(::write(temp->fd(), "abc", 3), 3);
    ASSERT_TRUE(temp->commit());
    EXPECT_EQ(temp->path(), dir / "out.mp4");
  }
  EXPECT_EQ(sys::read_file(dir / "out.mp4").value(), "abc");
  {
    auto unfinished = sys::OwnedTemp::create_file(dir / "other.mp4");
    ASSERT_TRUE(unfinished);
    auto folder = sys::OwnedTemp::create_folder(dir / "pack");
    ASSERT_TRUE(folder);
    ASSERT_TRUE(sys::write_file_atomic(folder->path() / "inside", "x"));
  }
  // Only out.mp4 is left: the uncommitted file is gone, and so is the folder together with the
  // file inside it.
  EXPECT_EQ(entries(dir.path()), 1u);
}

// A file whose record is still to commit: named, and locked through the descriptor handed over
// until its owner lets go; an owned file written whole is the same.
TEST(OwnedTemp, AHandedOverLockKeepsTheNamedFileFromASweepUntilItGoes) {
  ov_testing::TempDir dir;
  auto temp = sys::OwnedTemp::create_file(dir / "out.mp4");
  ASSERT_TRUE(temp);
  EXPECT_FALSE(temp->hand_over()) << "nothing to hand over before the commit";
  ASSERT_TRUE(temp->commit());
  sys::UniqueFd lock = temp->hand_over();
  ASSERT_TRUE(lock);
  // This drops the writer's own object, so from here on only `lock` keeps out.mp4 from counting as
  // abandoned.
  temp = sys::OwnedTemp();
  auto written = sys::write_owned_file(dir / "still.png", "png");
  ASSERT_TRUE(written);
  EXPECT_EQ(sys::read_file(dir / "still.png").value(), "png");
  for (const char* name : {"out.mp4", "still.png"}) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_FALSE(sys::try_lock_abandoned(dir / name)) << name;
  }
  lock.reset();
  written = sys::OwnedTemp();
  EXPECT_TRUE(sys::try_lock_abandoned(dir / "out.mp4"));
  EXPECT_TRUE(sys::try_lock_abandoned(dir / "still.png"));
  // Letting go of the locks does not delete the files, as both already carry their final names.
  EXPECT_EQ(entries(dir.path()), 2u);
}

TEST(OwnedTemp, CommitWithoutReplaceKeepsWhatIsThere) {
  ov_testing::TempDir dir;
  ASSERT_TRUE(sys::write_file_atomic(dir / "taken", "old"));
  auto temp = sys::OwnedTemp::create_file(dir / "taken");
  ASSERT_TRUE(temp);
  auto committed = temp->commit(false);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), std::errc::file_exists);
  EXPECT_EQ(sys::read_file(dir / "taken").value(), "old");
}

// A killed writer's temporaries go with the sweep; a live writer's, in this process or
// another, and every file that is not a temporary stay.
TEST(OwnedTemp, SweepTakesOnlyWhatNoLiveWriterHolds) {
  ov_testing::TempDir dir;
  ChildWriter killed_file(dir / "a.bin", false);
  ChildWriter killed_folder(dir / "b.db", true);
  ChildWriter live_child(dir / "c.bin", false);
  ASSERT_FALSE(killed_file.temp.empty());
  ASSERT_FALSE(killed_folder.temp.empty());
  ASSERT_FALSE(live_child.temp.empty());
  ASSERT_TRUE(sys::write_file_atomic(killed_folder.temp / "copy.db", "data"));
  auto live_here = sys::OwnedTemp::create_file(dir / "d.bin");
  ASSERT_TRUE(live_here);
  ASSERT_TRUE(sys::write_file_atomic(dir / "kept.bin", "keep"));
  ASSERT_TRUE(sys::write_file_atomic(dir / ".hidden", "keep"));
  // The link has the name of a temporary and points to one that will be swept. The sweep must
  // neither remove nor count it.
  fs::create_symlink(killed_file.temp, dir / ".e.bin.tmp-1-1");

  killed_file.kill_now();
  killed_folder.kill_now();
  // The count is of temporaries, not of files: a.bin's file is one, and b.db's folder with copy.db
  // inside it is one.
  EXPECT_EQ(sys::sweep_temporaries(dir.path()), 2u);

  EXPECT_FALSE(fs::exists(killed_file.temp));
  EXPECT_FALSE(fs::exists(killed_folder.temp));
  EXPECT_TRUE(fs::exists(live_child.temp));
  EXPECT_TRUE(fs::exists(live_here->path()));
  EXPECT_TRUE(fs::exists(dir / "kept.bin"));
  EXPECT_TRUE(fs::exists(dir / ".hidden"));
  // The link's target is gone by now, so exists(), which follows links, would be false even though
  // the link is still there.
  EXPECT_TRUE(fs::is_symlink(dir / ".e.bin.tmp-1-1"));

  live_child.kill_now();
  // With its writer dead, the temporary for c.bin goes too, while the one this process holds still
  // stays.
  EXPECT_EQ(sys::sweep_temporaries(dir.path()), 1u);
  EXPECT_TRUE(fs::exists(live_here->path()));
}

TEST(OwnedTemp, TempNames) {
  struct Case {
    const char* name;
    bool temp;
  };
  // The accepted names have a leading dot, a base name and ".tmp-" followed by two numbers joined
  // by a dash. Each refused name lacks at least one of these.
  for (const Case& c : {Case{".a.tmp-1-2", true}, Case{".config.json.tmp-77-0", true}, Case{".tmp-1", false},
                        Case{"a.tmp-1", false}, Case{".a.tmp-", false}, Case{".a", false}}) {
    EXPECT_EQ(sys::is_owned_temp_name(c.name), c.temp) << c.name;
  }
}

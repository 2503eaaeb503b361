// Folding the write-ahead log into project.db, and consistent copies of the database.
#include <gtest/gtest.h>

#include <filesystem>

#include "ov/project/wal.hpp"
#include "store_fixture.hpp"

namespace ov_test {
namespace {

namespace fs = std::filesystem;
using ov_core::CoreError;
using ov_core::storage::checkpoint_project_wal;
using ov_core::storage::Connection;
using ov_core::storage::snapshot_project_db;
namespace detail = ov_core::storage::detail;

class WalTest : public StoreTest {
 protected:
  void add_markers(int n) {
    for (int i = 0; i < n; ++i) {
      Marker m{ids::MarkerId::new_id(), timeline.id, i, "beat " + std::to_string(i), "#ff0000ff", at(i)};
      auto r = store->insert_marker(m);
      ASSERT_TRUE(r.has_value()) << r.error().display();
    }
  }
  fs::path root() const { return store->root(); }
  // The markers of the project whose database is `db`, read on a store of its own.
  size_t markers_in(const fs::path& folder) {
    auto other = ProjectStore::open(folder);
    EXPECT_TRUE(other.has_value()) << other.error().display();
    if (!other) return 0;
    auto ms = other->list_markers(timeline.id);
    EXPECT_TRUE(ms.has_value());
    return ms ? ms->size() : 0;
  }
};

TEST(Checkpoint, FolderWithoutDatabaseHasNothingToDo) {
  TempDir dir;
  auto r = checkpoint_project_wal(dir.path());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_FALSE(fs::exists(dir / "project.db"));
}

TEST_F(WalTest, CheckpointMovesTheLogIntoTheDatabaseFile) {
  add_markers(20);
  ASSERT_GT(fs::file_size(root() / "project.db-wal"), 0u);

  auto r = checkpoint_project_wal(root());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(fs::file_size(root() / "project.db-wal"), 0u);

  // project.db alone, without its log, now holds every change.
  fs::create_directories(dir / "copy");
  fs::copy_file(root() / "project.db", dir / "copy" / "project.db");
  EXPECT_EQ(markers_in(dir / "copy"), 20u);
}

TEST_F(WalTest, BusyCheckpointIsRetriedThenFailsWithAClearError) {
  add_markers(3);
  // Another connection inside a read transaction keeps the log from being emptied.
  auto reader = Connection::open(root() / "project.db");
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(reader->exec_script("BEGIN; SELECT count(*) FROM markers;").has_value());
  add_markers(2);

  detail::CheckpointRetry quick{.attempts = 3,
                                .busy_timeout = std::chrono::milliseconds(50),
                                .pause = std::chrono::milliseconds(10)};
  auto start = std::chrono::steady_clock::now();
  auto r = detail::checkpoint_project_wal_with(root(), quick);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Sqlite);
  EXPECT_NE(r.error().display().find("could not be checkpointed after 3 attempts"), std::string::npos)
      << r.error().display();
  // Each attempt waited for the busy timeout before giving up.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

  // Once the reader is done the same checkpoint goes through.
  ASSERT_TRUE(reader->exec_script("COMMIT").has_value());
  auto again = detail::checkpoint_project_wal_with(root(), quick);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(fs::file_size(root() / "project.db-wal"), 0u);
}

TEST_F(WalTest, SnapshotHoldsWhatIsStillOnlyInTheLog) {
  add_markers(12);
  ASSERT_GT(fs::file_size(root() / "project.db-wal"), 0u);
  fs::create_directories(dir / "snap");
  auto r = snapshot_project_db(root(), dir / "snap" / "project.db");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_FALSE(fs::exists(dir / "snap" / "project.db-wal"));
  EXPECT_EQ(markers_in(dir / "snap"), 12u);
  // The source's log is left as it was: the copy needs no checkpoint.
  EXPECT_GT(fs::file_size(root() / "project.db-wal"), 0u);
}

TEST_F(WalTest, SnapshotWhileAReaderHoldsATransaction) {
  add_markers(4);
  auto reader = Connection::open(root() / "project.db");
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(reader->exec_script("BEGIN; SELECT count(*) FROM markers;").has_value());
  add_markers(3);
  fs::create_directories(dir / "snap");
  auto r = snapshot_project_db(root(), dir / "snap" / "project.db");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(markers_in(dir / "snap"), 7u);
}

TEST(Snapshot, FolderWithoutDatabaseIsNotFoundAndGainsNothing) {
  TempDir dir;
  auto r = snapshot_project_db(dir / "empty", dir / "copy.db");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::NotFound);
  EXPECT_FALSE(fs::exists(dir / "empty" / "project.db"));
  EXPECT_FALSE(fs::exists(dir / "copy.db"));
}

}  // namespace
}  // namespace ov_test

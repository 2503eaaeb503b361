// Commits made durable off the committing thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "ov/project/sqlite.hpp"
#include "ov/project/wal_sync.hpp"
#include "store_fixture.hpp"

namespace ov_test {
namespace {

namespace fs = std::filesystem;
using ov_core::storage::Connection;
using ov_core::storage::WalSyncer;

// A flush that waits until the test lets it through, and remembers which file it flushed.
struct GatedSync {
  // Guards `open`, `entered` and `files`, which the flushing thread and the test thread both
  // touch.
  std::mutex m;
  std::condition_variable cv;
  // A latch: nothing sets it back to false, so after `release()` later flushes pass without
  // waiting.
  bool open = false;
  int entered = 0;
  std::vector<ino_t> files;

  // The returned function keeps `this`, so the gate must outlive the syncer that calls it; the
  // tests declare the gate first for that reason.
  std::function<void(int)> fn() {
    return [this](int fd) {
      struct stat st{};
      ::fstat(fd, &st);
      std::unique_lock lock(m);
      files.push_back(st.st_ino);
      ++entered;
      cv.notify_all();
      // Waiting gives up `m`, which lets the test thread enter `wait_entered()` and `release()`
      // while this flush is held.
      cv.wait(lock, [&] { return open; });
    };
  }
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
  // `n` is a running total of flushes begun since the gate was made, not the number held now.
  void wait_entered(int n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return entered >= n; });
  }
};

ino_t inode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class WalSyncTest : public ::testing::Test {
 protected:
  // In WAL mode, NORMAL leaves the log unsynced at commit, so durability is left to the syncer.
  // The table is created before a syncer is attached, so its commit is not counted.
  void SetUp() override {
    auto c = Connection::open(dir / "t.db");
    ASSERT_TRUE(c.has_value());
    conn = std::move(*c);
    ASSERT_TRUE(conn.execute("PRAGMA journal_mode = WAL").has_value());
    ASSERT_TRUE(conn.execute("PRAGMA synchronous = NORMAL").has_value());
    ASSERT_TRUE(conn.execute("CREATE TABLE t (v TEXT)").has_value());
  }
  void insert(std::string v) { ASSERT_TRUE(conn.execute("INSERT INTO t (v) VALUES (?1)", {v}).has_value()); }

  // Declared before `conn`, so it is destroyed after the connection has closed its files.
  TempDir dir;
  Connection conn;
};

TEST_F(WalSyncTest, ACommitReturnsBeforeItsFlushWhichFollowsOnTheLog) {
  GatedSync gate;
  WalSyncer syncer(dir / "t.db-wal", gate.fn());
  syncer.attach(conn.handle());
  insert("one");  // returns although the flush it asked for is held
  gate.wait_entered(1);
  EXPECT_EQ(syncer.commits(), 1u);
  EXPECT_EQ(syncer.flushes(), 0u);
  gate.release();
  syncer.flush();
  EXPECT_EQ(syncer.flushes(), 1u);
  ASSERT_EQ(gate.files.size(), 1u);
  EXPECT_EQ(gate.files[0], inode_of(dir / "t.db-wal")) << "the flush reached another file than the log";
  // `conn` belongs to the fixture and outlives this local syncer, so it is detached before the
  // syncer is destroyed.
  WalSyncer::detach(conn.handle());
}

TEST_F(WalSyncTest, CommitsDuringAFlushShareTheNext) {
  GatedSync gate;
  WalSyncer syncer(dir / "t.db-wal", gate.fn());
  syncer.attach(conn.handle());
  insert("first");
  gate.wait_entered(1);
  // The first flush is still held, so these five commits fall due together: 1 + 5 = 6 commits, but
  // only 1 + 1 = 2 flushes.
  for (int i = 0; i < 5; ++i) insert("more " + std::to_string(i));
  gate.release();
  syncer.flush();
  EXPECT_EQ(syncer.commits(), 6u);
  EXPECT_EQ(syncer.flushes(), 2u);
  WalSyncer::detach(conn.handle());
}

TEST_F(WalSyncTest, ARolledBackTransactionAsksForNoFlush) {
  WalSyncer syncer(dir / "t.db-wal");
  syncer.attach(conn.handle());
  {
    auto tx = conn.begin_immediate();
    ASSERT_TRUE(tx.has_value());
    insert("never");
  }  // dropped: rolled back
  syncer.flush();
  EXPECT_EQ(syncer.commits(), 0u);
  WalSyncer::detach(conn.handle());
}

TEST_F(WalSyncTest, TheEndOfTheSyncerFlushesWhatIsStillDue) {
  // Outside the block, so that it is still there for the flush made while the syncer is being
  // destroyed.
  GatedSync gate;
  {
    WalSyncer syncer(dir / "t.db-wal", gate.fn());
    syncer.attach(conn.handle());
    insert("a");
    gate.wait_entered(1);
    insert("b");  // due behind the held flush
    WalSyncer::detach(conn.handle());
    gate.release();
  }
  EXPECT_EQ(gate.entered, 2) << "a commit noted before the end was never flushed";
}

TEST_F(WalSyncTest, TheLogIsStillFoldedIntoTheDatabaseAsItGrows) {
  // The hook takes the place of SQLite's automatic checkpoint: without one of its own the log
  // would grow with every commit.
  WalSyncer syncer(dir / "t.db-wal");
  syncer.attach(conn.handle());
  const std::string row(16 * 1024, 'x');
  for (int i = 0; i < 1500; ++i) insert(row);  // about 6,000 pages of 4 KiB
  syncer.flush();
  const auto log_bytes = fs::file_size(dir / "t.db-wal");
  // The rows alone come to 1500 * 16384 = 24,576,000 bytes. A checkpoint lets the log be reused
  // from its start without necessarily shrinking the file, so the size shows its highest mark.
  EXPECT_LT(log_bytes, 3u * WalSyncer::kCheckpointPages * 4096) << "the log was never checkpointed";
  WalSyncer::detach(conn.handle());
}

TEST_F(StoreTest, TheProjectsConnectionLeavesItsFlushesToItsSyncer) {
  // SQLite reports NORMAL as 1.
  EXPECT_EQ(scalar_int("PRAGMA synchronous"), 1) << "commits wait for the disk";
  ASSERT_NE(store->wal_syncer(), nullptr);
  // Compared with a starting count, since setting up the store may already have committed.
  const auto before = store->wal_syncer()->commits();
  Marker m{ids::MarkerId::new_id(), timeline.id, 12, "beat", "#ff0000ff", at(1)};
  ASSERT_TRUE(store->insert_marker(m).has_value());
  EXPECT_GT(store->wal_syncer()->commits(), before);
  store->wal_syncer()->flush();
  // A lower bound, because several commits may share one flush.
  EXPECT_GE(store->wal_syncer()->flushes(), 1u);

  auto reader = ProjectStore::open_reader(store->root());
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  EXPECT_EQ(reader->wal_syncer(), nullptr) << "a reader, which commits nothing, runs a syncer";
}

}  // namespace
}  // namespace ov_test

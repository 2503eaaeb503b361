// The change fingerprint of project.db and its log.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <fcntl.h>
#include <sys/time.h>

#include "ov/project/signature.hpp"
#include "ov/project/store.hpp"
#include "temp_dir.hpp"

using ov_core::storage::db_file_signature;

namespace {

// Writes `size` bytes, then sets a fixed modification time. The inner block closes the stream
// first, because a later flush would set the time anew. A failed assertion here ends the helper,
// not the calling test.
void make_file(const std::filesystem::path& p, size_t size, time_t sec, long nsec) {
  {
    std::ofstream out(p, std::ios::binary);
    out << std::string(size, 'x');
  }
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

}  // namespace

TEST(DbFileSignature, KnownValues) {
  ov_test::TempDir dir;
  EXPECT_EQ(db_file_signature(dir.path()), 0u);
  EXPECT_EQ(db_file_signature(dir / "missing"), 0u);

  make_file(dir / "project.db", 4096, 1, 0);
  // Size and time are folded in turn as h = h * 31 + value: 4096 * 31 + 1000000000 = 1000126976.
  EXPECT_EQ(db_file_signature(dir.path()), 1000126976u);

  make_file(dir / "project.db-wal", 0, 2, 500);
  // The log carries on from that h: 1000126976 * 31 + 0 = 31003936256, then 31003936256 * 31 +
  // 2000000500 = 963122024436.
  EXPECT_EQ(db_file_signature(dir.path()), 963122024436u);
}

TEST(DbFileSignature, TimesBefore1970AreLeftOut) {
  ov_test::TempDir dir;
  make_file(dir / "project.db", 10, -5, 0);
  // The step for the time is skipped altogether; folding in a zero instead would give 10 * 31 =
  // 310.
  EXPECT_EQ(db_file_signature(dir.path()), 10u);
}

TEST(DbFileSignature, WrapsAroundWithoutFailing) {
  ov_test::TempDir dir;
  // Far-future times make h * 31 overflow; the result is defined modulo 2^64.
  make_file(dir / "project.db", 1, 4'000'000'000, 999'999'999);
  make_file(dir / "project.db-wal", 1, 4'000'000'000, 999'999'999);
  uint64_t ns = 4'000'000'000ull * 1'000'000'000ull + 999'999'999ull;
  uint64_t h = 0;
  h = h * 31 + 1;
  h = h * 31 + ns;
  h = h * 31 + 1;
  h = h * 31 + ns;
  EXPECT_EQ(db_file_signature(dir.path()), h);
}

TEST(DbFileSignature, FollowsSymbolicLinks) {
  ov_test::TempDir dir;
  make_file(dir / "real.db", 4096, 1, 0);
  std::filesystem::create_symlink(dir / "real.db", dir / "project.db");
  // The same value as for a plain file of this size and time, so both come from the link's target.
  EXPECT_EQ(db_file_signature(dir.path()), 1000126976u);
}

TEST(DbFileSignature, WritesChangeItAndReadsDoNot) {
  ov_test::TempDir dir;
  auto store = ov_core::storage::ProjectStore::init(dir / "p", "T", std::nullopt);
  ASSERT_TRUE(store.has_value());
  uint64_t before = db_file_signature(dir / "p");
  // Zero stands for no file, and two zeros would let the equality check below pass for nothing.
  EXPECT_NE(before, 0u);
  ASSERT_TRUE(store->list_timelines().has_value());
  ASSERT_TRUE(store->get_meta().has_value());
  EXPECT_EQ(db_file_signature(dir / "p"), before);
  // A write through another connection counts as well.
  auto other = ov_core::storage::ProjectStore::open(dir / "p");
  ASSERT_TRUE(other.has_value());
  auto tracks = other->list_tracks_for_timeline(store->list_timelines()->front().id);
  ASSERT_TRUE(tracks.has_value());
  ASSERT_TRUE(other->set_track_muted(tracks->front().id, true).has_value());
  EXPECT_NE(db_file_signature(dir / "p"), before);
}

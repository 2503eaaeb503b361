// Reaching paths below a folder without following symbolic links.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "beneath.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ov_app::package::detail;
using ov_testing::TempDir;

// Empty parts and "." drop out, so "./" leaves no names at all. A backslash is an ordinary
// character here and doesn't split.
TEST(Beneath, SplitsAndJoinsNames) {
  EXPECT_EQ(split_names("a//b/./c/"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(split_names("./"), std::vector<std::string>{});
  EXPECT_EQ(split_names("x\\y"), std::vector<std::string>{"x\\y"});
  EXPECT_EQ(join_names(std::vector<std::string>{"a", "b"}), "a/b");
}

TEST(Beneath, LinksAnywhereOnThePathAreRefused) {
  TempDir dir;
  fs::create_directories(dir / "root/real");
  fs::create_directories(dir / "outside");
  std::ofstream(dir / "outside/secret.txt") << "secret";
  std::ofstream(dir / "root/real/file.txt") << "inside";
  fs::create_symlink(dir / "outside", dir / "root/out");
  // The two links cover both places: "out" is a folder link passed on the way, "leak.txt" a file
  // link as the last name. Both targets exist, so a refusal can't come from a missing file.
  fs::create_symlink(dir / "outside/secret.txt", dir / "root/real/leak.txt");
  UniqueFd root(::open((dir / "root").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(root);

  EXPECT_TRUE(open_file_beneath(root.get(), split_names("real/file.txt")).has_value());
  EXPECT_FALSE(open_file_beneath(root.get(), split_names("out/secret.txt")).has_value());
  EXPECT_FALSE(open_file_beneath(root.get(), split_names("real/leak.txt")).has_value());
  EXPECT_FALSE(open_dir_beneath(root.get(), split_names("out")).has_value());

  // Creating folders stops at a link instead of making them where it points.
  std::vector<std::string> created;
  auto made = open_dir_beneath(root.get(), split_names("out/new/deeper"), &created);
  EXPECT_FALSE(made.has_value());
  EXPECT_FALSE(fs::exists(dir / "outside/new"));
  EXPECT_TRUE(created.empty());

  // `created` lists just the folders this call made, relative to the root and outermost first, so
  // a caller can remove them in reverse. "real" was there before and isn't listed.
  auto fresh = open_dir_beneath(root.get(), split_names("real/new/deeper"), &created);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(created, (std::vector<std::string>{"real/new", "real/new/deeper"}));
}

TEST(Beneath, OnlyRegularFilesAreOpenedForReading) {
  TempDir dir;
  // The FIFO has no writer, so a plain blocking open for reading would hang the test here instead
  // of failing it.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  UniqueFd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  // A FIFO would block a reader forever; it is refused at once.
  EXPECT_FALSE(open_file_beneath(root.get(), split_names("pipe")).has_value());
}

}  // namespace

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "ov/project/import.hpp"
#include "store_fixture.hpp"

namespace fs = std::filesystem;

namespace ov_test {
namespace {

using ov_core::CoreError;
using ov_core::storage::copy_into_imports;

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ImportTest : public StoreTest {
 protected:
  fs::path root() { return store->root(); }
  fs::path imports() { return root() / "media" / "imports"; }
  size_t imported_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(imports())) ++n;
    return n;
  }
  fs::path outside(const std::string& name) { return dir.path() / "outside" / name; }
};

TEST_F(ImportTest, CopiesUnderItsOwnNameThenRenamesOnCollision) {
  write_file(outside("a/shot.mov"), "first");
  write_file(outside("b/shot.mov"), "second");

  auto first = copy_into_imports(*store, outside("a/shot.mov"));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(*first, "media/imports/shot.mov");

  auto second = copy_into_imports(*store, outside("b/shot.mov"));
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_TRUE(std::regex_match(*second, std::regex("media/imports/shot_[0-9a-f]{8}\\.mov"))) << *second;

  EXPECT_EQ(read_file(root() / *first), "first");
  EXPECT_EQ(read_file(root() / *second), "second");
  EXPECT_EQ(read_file(outside("a/shot.mov")), "first");
}

TEST_F(ImportTest, NewNamesKeepStemAndLastExtension) {
  struct Case {
    std::string name;
    std::string pattern;
  };
  const Case cases[] = {
      {"README", "README_[0-9a-f]{8}"},
      {"clip.tar.gz", "clip\\.tar_[0-9a-f]{8}\\.gz"},
      {".bashrc", "\\.bashrc_[0-9a-f]{8}"},
      {"trailing.", "trailing_[0-9a-f]{8}"},
  };
  for (const auto& c : cases) {
    write_file(outside(c.name), "x");
    auto once = copy_into_imports(*store, outside(c.name));
    ASSERT_TRUE(once.has_value()) << c.name;
    EXPECT_EQ(*once, "media/imports/" + c.name);
    auto twice = copy_into_imports(*store, outside(c.name));
    ASSERT_TRUE(twice.has_value()) << c.name;
    EXPECT_TRUE(std::regex_match(*twice, std::regex("media/imports/" + c.pattern))) << *twice;
  }
}

TEST_F(ImportTest, NeverWritesThroughSomethingAlreadyAtTheName) {
  // A dangling symlink takes the name too: a copy onto it would create its target.
  fs::path target = dir.path() / "victim.txt";
  fs::create_symlink(target, imports() / "take.png");
  write_file(outside("take.png"), "img");
  auto r = copy_into_imports(*store, outside("take.png"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_NE(*r, "media/imports/take.png");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(read_file(root() / *r), "img");
}

TEST_F(ImportTest, OptionLikeNamesAndSymlinkedSourcesAreCopied) {
  write_file(outside("-rf.mov"), "dash");
  auto dash = copy_into_imports(*store, outside("-rf.mov"));
  ASSERT_TRUE(dash.has_value()) << dash.error().display();
  EXPECT_EQ(read_file(root() / *dash), "dash");

  // A relative source that starts with "-" reaches cp as a path too.
  fs::path cwd = fs::current_path();
  fs::current_path(outside(""));
  auto rel = copy_into_imports(*store, "-rf.mov");
  fs::current_path(cwd);
  ASSERT_TRUE(rel.has_value()) << rel.error().display();
  EXPECT_EQ(read_file(root() / *rel), "dash");

  fs::create_symlink(outside("-rf.mov"), outside("link.mov"));
  auto link = copy_into_imports(*store, outside("link.mov"));
  ASSERT_TRUE(link.has_value()) << link.error().display();
  EXPECT_EQ(*link, "media/imports/link.mov");
  EXPECT_FALSE(fs::is_symlink(root() / *link));
  EXPECT_EQ(read_file(root() / *link), "dash");
}

TEST_F(ImportTest, FallsBackToByteCopyWhenTheCloneFails) {
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  write_file(outside("big.bin"), big);
  for (const char* program : {"/bin/false", "/nonexistent/cp"}) {
    auto r = ov_core::storage::detail::copy_into_imports_with(root(), outside("big.bin"), program);
    ASSERT_TRUE(r.has_value()) << program << ": " << r.error().display();
    EXPECT_EQ(read_file(root() / *r), big) << program;
  }
}

TEST_F(ImportTest, RefusesWhatIsNotAReadableRegularFile) {
  fs::create_directories(outside("folder"));
  fs::path fifo = outside("pipe.mov");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string bad_utf8 = std::string("bad") + char(0xff) + ".mov";
  write_file(outside(bad_utf8), "x");

  struct Case {
    fs::path source;
    CoreError error;
  };
  const Case cases[] = {
      {outside("missing.mov"),
       CoreError::not_found("Source media not found: " + outside("missing.mov").native())},
      {"", CoreError::not_found("Source media not found: ")},
      {outside("folder"), CoreError::validation("Source media is not a regular file: " + outside("folder").native())},
      {fifo, CoreError::validation("Source media is not a regular file: " + fifo.native())},
      {"/dev/null", CoreError::validation("Source media is not a regular file: /dev/null")},
      {"/", CoreError::validation("Invalid source file name")},
      {outside("folder/.."), CoreError::validation("Invalid source file name")},
      {outside(bad_utf8), CoreError::validation("Invalid source file name")},
  };
  for (const auto& c : cases) {
    auto r = copy_into_imports(*store, c.source);
    ASSERT_FALSE(r.has_value()) << c.source;
    EXPECT_EQ(r.error(), c.error) << c.source << ": " << r.error().display();
  }
  EXPECT_EQ(imported_count(), 0u);
}

TEST_F(ImportTest, ImportsFolderThatCannotBeMadeIsAnIoError) {
  fs::remove_all(root() / "media");
  write_file(root() / "media", "not a folder");
  write_file(outside("a.png"), "x");
  auto r = copy_into_imports(*store, outside("a.png"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
}

}  // namespace
}  // namespace ov_test

/*
 * Checks how a media file from outside is brought into a project's media/imports folder. Most
 * tests write a source file, import it and read the result back through the returned path, which
 * is relative to the project root. The import can be done in one call, or in two steps: staging
 * makes a hidden copy, and placing gives it its final name. The copy is made by a cloning program,
 * or byte by byte when that fails, and tests choose the way through the options. Refused, stopped
 * or dropped imports must leave the folder as it was, so those tests also list it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>
#include <regex>
#include <sstream>

#include "ov/project/import.hpp"
#include "ov/testing/held_clone.hpp"
#include "store_fixture.hpp"

namespace fs = std::filesystem;

namespace ov_test {
namespace {

using ov_core::CoreError;
using ov_core::storage::copy_into_imports;

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed when this statement ends and a
  // following import sees all the bytes.
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so callers compare with contents that are
// not empty.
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
  // Hidden entries count too, so a leftover temporary copy would be noticed. A missing folder
  // throws here, while listing() gives an empty set for it.
  size_t imported_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(imports())) ++n;
    return n;
  }
  fs::path outside(const std::string& name) { return dir.path() / "outside" / name; }
  // Every name in the imports folder, hidden ones too.
  std::set<std::string> listing() {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(imports(), ec)) names.insert(e.path().filename().native());
    return names;
  }
  // Options whose clone always fails, so that the byte copy runs.
  static ov_core::storage::ImportOptions byte_copy() {
    ov_core::storage::ImportOptions o;
    // This program starts and exits with a failure status, whatever its arguments.
    o.clone_program = "/bin/false";
    return o;
  }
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

  // Both copies are read only after the second import, so this also shows that the collision left
  // the first one untouched.
  EXPECT_EQ(read_file(root() / *first), "first");
  EXPECT_EQ(read_file(root() / *second), "second");
  EXPECT_EQ(read_file(outside("a/shot.mov")), "first");
}

TEST_F(ImportTest, NewNamesKeepStemAndLastExtension) {
  struct Case {
    std::string name;
    std::string pattern;
  };
  // Only the last extension stays behind the added digits, so "clip.tar.gz" splits into "clip.tar"
  // and ".gz". A leading dot starts no extension, so ".bashrc" is all stem. The lone dot of
  // "trailing." is dropped from the new name.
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
    // The first import has taken the plain name, so importing the same source again forces the
    // renamed form.
    auto twice = copy_into_imports(*store, outside(c.name));
    ASSERT_TRUE(twice.has_value()) << c.name;
    EXPECT_TRUE(std::regex_match(*twice, std::regex("media/imports/" + c.pattern))) << *twice;
  }
}

TEST_F(ImportTest, NeverWritesThroughSomethingAlreadyAtTheName) {
  // A dangling symlink takes the name too: a copy onto it would create its target.
  fs::path target = dir.path() / "victim.txt";
  // A check that follows links, such as fs::exists, reports this name as free because the target
  // is missing.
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
  // The working directory belongs to the whole process. It is put back before the assertion below,
  // which could otherwise leave the test with the directory still changed.
  fs::current_path(outside(""));
  auto rel = copy_into_imports(*store, "-rf.mov");
  fs::current_path(cwd);
  ASSERT_TRUE(rel.has_value()) << rel.error().display();
  EXPECT_EQ(read_file(root() / *rel), "dash");

  fs::create_symlink(outside("-rf.mov"), outside("link.mov"));
  auto link = copy_into_imports(*store, outside("link.mov"));
  ASSERT_TRUE(link.has_value()) << link.error().display();
  // The name comes from the link itself, but the bytes come from the file it points to, and the
  // result is a regular file.
  EXPECT_EQ(*link, "media/imports/link.mov");
  EXPECT_FALSE(fs::is_symlink(root() / *link));
  EXPECT_EQ(read_file(root() / *link), "dash");
}

TEST_F(ImportTest, FallsBackToByteCopyWhenTheCloneFails) {
  std::string big(1 << 20, '\0');
  // Since 31 is odd, any 256 neighbouring bytes all differ (7, 38, 69 and so on), so a piece that
  // is lost or shifted by a few bytes breaks the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  write_file(outside("big.bin"), big);
  // The clone can fail in two ways: the program runs and reports failure, or it cannot be started
  // at all. The second round collides with the name of the first, so the copy is read through the
  // returned path.
  for (const char* program : {"/bin/false", "/nonexistent/cp"}) {
    auto r = ov_core::storage::detail::copy_into_imports_with(root(), outside("big.bin"), program);
    ASSERT_TRUE(r.has_value()) << program << ": " << r.error().display();
    EXPECT_EQ(read_file(root() / *r), big) << program;
  }
}

TEST_F(ImportTest, RefusesWhatIsNotAReadableRegularFile) {
  fs::create_directories(outside("folder"));
  // Opening a FIFO for reading normally blocks until a writer appears, so the import has to look
  // at the file type before it opens the source.
  fs::path fifo = outside("pipe.mov");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The byte 0xff never occurs in UTF-8, so this file exists and is readable but its name is
  // refused.
  std::string bad_utf8 = std::string("bad") + char(0xff) + ".mov";
  write_file(outside(bad_utf8), "x");

  struct Case {
    fs::path source;
    CoreError error;
  };
  // The cases also pin the order of the checks. An empty path has no file name but is reported as
  // not found, so existence comes before the name. "/" and "folder/.." are folders but fail on
  // their name, so the name comes before the file type.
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
  // A regular file where the media folder belongs makes it impossible to create media/imports.
  // Only the error kind is compared below, not its text.
  write_file(root() / "media", "not a folder");
  write_file(outside("a.png"), "x");
  auto r = copy_into_imports(*store, outside("a.png"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
}

TEST_F(ImportTest, AStagedCopyIsHiddenUntilPlacedAndGoesWhenDropped) {
  write_file(outside("shot.mov"), "frames");
  {
    auto staged = ov_core::storage::stage_import(root(), outside("shot.mov"));
    ASSERT_TRUE(staged.has_value()) << staged.error().display();
    // The dot in front hides the temporary name, and it sits in the imports folder itself, beside
    // the final names.
    auto names = listing();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(*names.begin(), std::regex("\\.import-[0-9a-f]{32}\\.part"))) << *names.begin();
    EXPECT_EQ(read_file(staged->temp_path()), "frames");
    auto placed = staged->place();
    ASSERT_TRUE(placed.has_value()) << placed.error().display();
    EXPECT_EQ(*placed, "media/imports/shot.mov");
    // Placing gives up the temporary path, so the end of this scope has nothing left to remove and
    // the placed file stays.
    EXPECT_TRUE(staged->temp_path().empty());
  }
  EXPECT_EQ(listing(), (std::set<std::string>{"shot.mov"}));
  EXPECT_EQ(read_file(imports() / "shot.mov"), "frames");

  // A copy never placed (its command failed or was given up) leaves nothing.
  {
    auto staged = ov_core::storage::stage_import(root(), outside("shot.mov"), byte_copy());
    ASSERT_TRUE(staged.has_value());
    // The two entries are the placed shot.mov and the new hidden copy. The latter goes when staged
    // leaves its scope.
    EXPECT_EQ(listing().size(), 2u);
  }
  EXPECT_EQ(listing(), (std::set<std::string>{"shot.mov"}));
}

TEST_F(ImportTest, TheByteCopyReportsProgressAndKeepsTheModificationTime) {
  // 10 MiB is large enough for the byte copy to work in several pieces and so report at least once
  // between the start and the end.
  std::string big(10 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + 1);
  write_file(outside("long.mov"), big);
  std::vector<std::pair<uint64_t, uint64_t>> steps;
  auto options = byte_copy();
  options.progress = [&](uint64_t done, uint64_t total) { steps.emplace_back(done, total); };
  auto staged = ov_core::storage::stage_import(root(), outside("long.mov"), options);
  ASSERT_TRUE(staged.has_value()) << staged.error().display();
  auto rel = staged->place();
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(read_file(root() / *rel), big);

  // From nothing to everything in several steps, never backwards.
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(steps.front(), (std::pair<uint64_t, uint64_t>{0, big.size()}));
  EXPECT_EQ(steps.back(), (std::pair<uint64_t, uint64_t>{big.size(), big.size()}));
  // Equal neighbours are allowed; only a step back fails.
  for (size_t i = 1; i < steps.size(); ++i) EXPECT_GE(steps[i].first, steps[i - 1].first);

  // The copy matches its source until either changes.
  EXPECT_TRUE(ov_core::storage::is_unchanged_copy(root(), *rel, outside("long.mov")));
  // A path with no file behind it and a path that climbs out of the project with ".." both give
  // false rather than an error.
  EXPECT_FALSE(ov_core::storage::is_unchanged_copy(root(), "media/imports/other.mov", outside("long.mov")));
  EXPECT_FALSE(ov_core::storage::is_unchanged_copy(root(), "../outside/long.mov", outside("long.mov")));
  // The bytes stay the same and only the source's time moves by 5 seconds, so the modification
  // time alone is enough to end the match. This is why the copy has to keep the time of its
  // source.
  fs::last_write_time(outside("long.mov"), fs::last_write_time(outside("long.mov")) + std::chrono::seconds(5));
  EXPECT_FALSE(ov_core::storage::is_unchanged_copy(root(), *rel, outside("long.mov")));
}

TEST_F(ImportTest, AStopEndsTheCopyAndLeavesNothing) {
  write_file(outside("clip.mov"), std::string(12 << 20, 'x'));
  const CoreError stopped = CoreError::io(std::string(ov_core::storage::kImportStopped));

  // Asked before the copy starts.
  {
    std::stop_source stop;
    // The token is already stopped when the import begins, so not even a temporary file may
    // remain.
    stop.request_stop();
    auto options = byte_copy();
    options.stop = stop.get_token();
    auto r = ov_core::storage::stage_import(root(), outside("clip.mov"), options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), stopped);
    EXPECT_TRUE(listing().empty());
  }
  // Asked between pieces of the byte copy.
  {
    std::stop_source stop;
    auto options = byte_copy();
    options.stop = stop.get_token();
    options.progress = [&](uint64_t done, uint64_t) {
      // The first report has done equal to 0, before any byte is copied. Waiting for a later one
      // makes the stop arrive with a partly written temporary file, which must then be removed.
      if (done > 0) stop.request_stop();
    };
    auto r = ov_core::storage::stage_import(root(), outside("clip.mov"), options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), stopped);
    EXPECT_TRUE(listing().empty());
  }
  // Asked while the cloning program runs: it is killed and reaped at once.
  {
    ov_testing::HeldClone clone(dir.path() / "clone");
    std::stop_source stop;
    ov_core::storage::ImportOptions options;
    options.clone_program = clone.program();
    options.stop = stop.get_token();
    // The result is filled in by the other thread and read only after join(), so it needs no lock.
    // The optional lets it start out empty.
    std::optional<ov_core::CoreResult<ov_core::storage::StagedImport>> r;
    std::thread copier([&] { r = ov_core::storage::stage_import(root(), outside("clip.mov"), options); });
    auto pid = clone.wait_started();
    ASSERT_TRUE(pid.has_value());
    // The stop is sent only after the program has reported its pid, so it lands while the clone is
    // running and not before it starts.
    stop.request_stop();
    copier.join();
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error(), stopped);
    // The pid must be gone as soon as the import has returned, so the import itself waits for the
    // killed program.
    EXPECT_TRUE(ov_testing::HeldClone::gone(*pid));
    EXPECT_FALSE(clone.done());
    EXPECT_TRUE(listing().empty());
  }
}

}  // namespace
}  // namespace ov_test

// The project package: what an export writes, the round trip through an unpack, and the
// packages and folders an unpack must refuse.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <expected>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ov/core/sys/files.hpp"
#include "ov/package/package.hpp"
#include "ov/project/store.hpp"
#include "ov/testing/project_before_levels.hpp"
#include "ov/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace model = ov_core::model;
namespace ids = ov_core::ids;
using ov_app::package::export_project_package;
using ov_app::package::unpack_project_package;
using ov_app::package::FreeSpace;
using ov_app::package::UnpackLimits;
using ov_core::storage::ProjectStore;
using ov_core::storage::Row;
using ov_testing::TempDir;

// Makes the missing parent folders first, so a test can name a deep path at once. A file already
// there is replaced, and the stream closes on return, so the next reader finds all the bytes.
void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// A failed read marks the test as failed but doesn't end it: the caller goes on with an empty
// string.
std::string read_bytes(const fs::path& p) {
  auto r = ov_core::sys::read_file(p);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : std::string();
}

// The fixed seed gives the same bytes on each run. Random bytes hardly compress, so a file made of
// them stays about as large in the package and keeps clear of the expansion rule.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// Every path below `root` (relative, "/" after folders), as a set.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    // is_directory() follows links, so the second check is what lists a link to a folder as a
    // plain name without "/". The iterator doesn't enter such a link either, so what lies behind
    // it stays out of the set.
    out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  return out;
}

// One entry's headers as libzip reads them back. `mode` holds full st_mode bits, file type
// included, and the extra fields are counted apart for the local and the central header, since a
// writer can put them in either.
struct Entry {
  std::string name;
  int method = 0;
  time_t mtime = 0;
  zip_uint8_t system = 0;
  zip_uint32_t mode = 0;
  int extra_local = 0;
  int extra_central = 0;
  uint64_t size = 0;
};

// ZIP_CHECKCONS makes libzip compare the headers with each other while opening, so an inconsistent
// package fails here already. If it can't be opened, the test is marked as failed and the list
// comes back empty.
std::vector<Entry> entries_of(const fs::path& package) {
  int err = 0;
  zip_t* za = zip_open(package.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << "zip error " << err;
  std::vector<Entry> out;
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    Entry e;
    e.name = st.name;
    e.method = st.comp_method;
    e.mtime = st.mtime;
    e.size = st.size;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &e.system, &attr);
    // For entries made on Unix the upper 16 bits of the external attributes hold st_mode.
    // write_zip() shifts the other way.
    e.mode = attr >> 16;
    e.extra_local = zip_file_extra_fields_count(za, static_cast<zip_uint64_t>(i), ZIP_FL_LOCAL);
    e.extra_central = zip_file_extra_fields_count(za, static_cast<zip_uint64_t>(i), ZIP_FL_CENTRAL);
    out.push_back(e);
  }
  // Closes the archive without writing anything back, so reading the entries leaves the package as
  // it was.
  zip_discard(za);
  return out;
}

// A set, so two entries of one name show up once; a test that cares about duplicates or order has
// to use entries_of().
std::set<std::string> names_of(const fs::path& package) {
  std::set<std::string> out;
  for (const auto& e : entries_of(package)) out.insert(e.name);
  return out;
}

// 1980-01-01 00:00:00 as libzip reads it back (local time).
time_t zip_epoch() {
  struct tm tm {};
  tm.tm_year = 80;
  tm.tm_mday = 1;
  // With -1 mktime works out by itself whether daylight saving time applied. The fields left at
  // zero mean January and midnight, and tm_year counts from 1900, so 80 is 1980.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// An archive written entry by entry, hostile ones included.
struct Item {
  // A name ending in "/" makes a folder entry, for which `data` and `method` go unused. A trailing
  // backslash doesn't count as one: such an item is written as a file entry.
  std::string name;
  std::string data;
  // When empty, the entry keeps the attributes libzip gives it, so a test that needs a link or a
  // device has to set the type bits here.
  std::optional<uint32_t> unix_mode;  // full st_mode bits, e.g. S_IFLNK | 0777
  zip_int32_t method = ZIP_CM_DEFLATE;
};

// Names go in with ZIP_FL_ENC_RAW, so libzip takes their bytes as they are. An ASSERT that fails
// here leaves only this function; the calling test runs on, already marked as failed.
void write_zip(const fs::path& path, const std::vector<Item>& items) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& item : items) {
    zip_int64_t index;
    if (item.name.ends_with('/')) {
      // zip_dir_add puts the closing "/" on by itself, so it is taken off first.
      index = zip_dir_add(za, item.name.substr(0, item.name.size() - 1).c_str(), ZIP_FL_ENC_RAW);
    } else {
      auto* copy = new std::string(item.data);  // libzip reads it at close
      // The last argument 0 tells libzip not to free the buffer: the bytes belong to a std::string
      // and can't be handed to free().
      zip_source_t* src = zip_source_buffer(za, copy->data(), copy->size(), 0);
      index = zip_file_add(za, item.name.c_str(), src, ZIP_FL_ENC_RAW);
      ASSERT_GE(index, 0) << zip_strerror(za);
      zip_set_file_compression(za, static_cast<zip_uint64_t>(index), item.method, 0);
    }
    ASSERT_GE(index, 0) << item.name << ": " << zip_strerror(za);
    // S_IFLNK | 0777 is 0120777 in octal, or 0xA1FF, and goes in as 0xA1FF0000.
    if (item.unix_mode)
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, *item.unix_mode << 16);
  }
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

// Replaces every occurrence of `from` in the file by `to` (same length).
void patch(const fs::path& path, const std::string& from, const std::string& to) {
  // Equal lengths keep the offsets and sizes stored in the archive right, so the only thing wrong
  // with the patched package is what the test meant to spoil.
  ASSERT_EQ(from.size(), to.size());
  std::string bytes = read_bytes(path);
  size_t hits = 0;
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1), ++hits)
    bytes.replace(at, from.size(), to);
  // Without a hit the package would still be whole, and the test after it would be checking
  // something else than it says.
  ASSERT_GT(hits, 0u);
  write_bytes(path, bytes);
}

// The four bytes in which a ZIP header stores a 32-bit size, for use with patch(). 4096 is 0x1000
// and becomes 00 10 00 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// Gives each test a folder of its own with the project at "proj" below it. Nothing is created
// until a test calls make_project() or makes the folder by hand, so tests can also pack folders
// that were never a project.
class PackageTest : public ::testing::Test {
 protected:
  fs::path project() const { return dir / "proj"; }

  // A project with records in the database (some still only in its log, since the store
  // stays open), history, media and folders.
  void make_project() {
    auto s = ProjectStore::init(project(), "Night Shoot", std::string("A heist in the rain"));
    ASSERT_TRUE(s.has_value()) << s.error().display();
    store.emplace(std::move(*s));
    auto tls = store->list_timelines();
    // A new project comes with exactly one timeline. Its id is kept because the markers are
    // attached to it, and the round trip asks the unpacked copy for the same id.
    ASSERT_TRUE(tls && tls->size() == 1);
    timeline = tls->front().id;
    add_markers(25);
    model::HistoryEntry h{ids::HistoryEntryId::new_id(),
                          0,
                          ids::UndoBatchId::new_id(),
                          model::Actor::agent("editor-bot"),
                          "add_marker",
                          "Added a marker",
                          ov_core::json::Value{{"command", "add_marker"}, {"frame", 12}},
                          ov_core::json::Value{{"inverse", "delete_marker"}},
                          false,
                          ov_core::now_utc()};
    ASSERT_TRUE(store->append_history(h).has_value());
    ASSERT_TRUE(store->save_scene_3d_json(R"({"objects":[]})").has_value());

    // The files differ on purpose: one that hardly compresses, one that compresses very well and
    // has a space and non-ASCII bytes in its name, and one that is empty. The folder made last
    // holds nothing, so it reaches the package only if folders get entries of their own.
    write_bytes(project() / "media/imports/plate.bin", random_bytes(300'000, 7));
    write_bytes(project() / "media/generated/shot 01 \xE2\x80\x94 take.txt", std::string(200'000, 'a'));
    write_bytes(project() / "media/cache/empty.dat", "");
    fs::create_directories(project() / "media/cache/frames/none");
  }

  void add_markers(int n) {
    for (int i = 0; i < n; ++i) {
      // The counter lives in the fixture, so a second call continues where the first stopped; 25
      // markers take the frames 0 to 24.
      model::Marker m{ids::MarkerId::new_id(), timeline, next_frame++, "beat", "#00ff00ff", ov_core::now_utc()};
      auto r = store->insert_marker(m);
      ASSERT_TRUE(r.has_value()) << r.error().display();
    }
  }

  // Declared before `store` and so destroyed after it: the database is closed by the time its
  // folder's owner goes away.
  TempDir dir;
  std::optional<ProjectStore> store;
  ids::TimelineId timeline;
  int64_t next_frame = 0;
};

TEST_F(PackageTest, RoundTripKeepsRecordsHistoryAndMedia) {
  make_project();
  // Guards the point of the test: with the store still open, the log file is there beside the
  // database. Copying project.db alone could then miss records, so the comparisons below would
  // notice an export that ignores the log.
  ASSERT_TRUE(fs::exists(project() / "project.db-wal"));
  fs::create_directories(dir / "out");
  const fs::path package = dir / "out" / "Night Shoot.ov.zip";
  auto r = export_project_package(project(), package);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Nothing of the export's own is left beside the package.
  EXPECT_EQ(tree(dir / "out"), (std::set<std::string>{"Night Shoot.ov.zip"}));

  const fs::path copy = dir / "elsewhere" / "Night Shoot";
  auto u = unpack_project_package(package, copy);
  ASSERT_TRUE(u.has_value()) << u.error().display();

  // The source still has its log and shared-memory files, because the store is open, but the
  // package must carry neither. Apart from these two names both trees have to match, empty folders
  // included.
  std::set<std::string> expected = tree(project());
  expected.erase("project.db-wal");
  expected.erase("project.db-shm");
  EXPECT_EQ(tree(copy), expected);
  for (const char* media : {"media/imports/plate.bin", "media/generated/shot 01 \xE2\x80\x94 take.txt",
                            "media/cache/empty.dat"})
    EXPECT_EQ(read_bytes(copy / media), read_bytes(project() / media)) << media;

  auto other = ProjectStore::open(copy);
  ASSERT_TRUE(other.has_value()) << other.error().display();
  // Both sides must hold a value: two failed queries don't count as equal.
  auto same = [](const auto& a, const auto& b) { return a.has_value() && b.has_value() && *a == *b; };
  EXPECT_TRUE(same(other->get_meta(), store->get_meta()));
  EXPECT_TRUE(same(other->list_timelines(), store->list_timelines()));
  EXPECT_TRUE(same(other->list_tracks_for_timeline(timeline), store->list_tracks_for_timeline(timeline)));
  ASSERT_TRUE(other->list_markers(timeline).has_value());
  // The number is checked on its own because `same` would also be content with two empty lists.
  EXPECT_EQ(other->list_markers(timeline)->size(), 25u);
  EXPECT_TRUE(same(other->list_markers(timeline), store->list_markers(timeline)));
  auto history = other->list_history();
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(history->size(), 1u);
  EXPECT_TRUE(same(history, store->list_history()));
  EXPECT_TRUE(same(other->load_scene_3d_json(), store->load_scene_3d_json()));
}

TEST_F(PackageTest, EntriesAreWrittenTheFixedWay) {
  make_project();
  // Times on disk don't reach the package.
  struct timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  // Gives one file a time far from 1980, so the check on mtime below can tell a fixed time from
  // one copied off the disk.
  ASSERT_EQ(::utimensat(AT_FDCWD, (project() / "media/imports/plate.bin").c_str(), times, 0), 0);
  const fs::path package = dir / "p.ov.zip";
  ASSERT_TRUE(export_project_package(project(), package).has_value());

  auto entries = entries_of(package);
  ASSERT_FALSE(entries.empty());
  std::set<std::string> seen;
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    seen.insert(e.name);
    EXPECT_EQ(e.mtime, zip_epoch());
    EXPECT_EQ(e.system, ZIP_OPSYS_UNIX);
    EXPECT_EQ(e.extra_local, 0);
    EXPECT_EQ(e.extra_central, 0);
    EXPECT_FALSE(e.name.starts_with("/"));
    // Each folder comes before what it holds.
    const size_t slash = e.name.find_last_of('/', e.name.size() - 2);
    // The search starts at size - 2 to step over a folder's own closing slash. For "media/cache/",
    // 12 characters long, it starts at 10 and finds the slash at 5, so "media/" must have been
    // seen already. A top-level name has no such slash and is skipped.
    if (slash != std::string::npos) {
      EXPECT_TRUE(seen.contains(e.name.substr(0, slash + 1)));
    }
    if (e.name.ends_with("/")) {
      // The type bits of a folder (040000) with 0755; files below get those of a regular file
      // (0100000) with 0644. Both are fixed values, so permissions on disk don't show in the
      // package.
      EXPECT_EQ(e.mode, 040755u);
      EXPECT_EQ(e.size, 0u);
    } else {
      EXPECT_EQ(e.mode, 0100644u);
      // Holds for the empty file and for the one of random bytes too: the method isn't chosen by
      // content.
      EXPECT_EQ(e.method, ZIP_CM_DEFLATE);
    }
  }
  EXPECT_TRUE(seen.contains("media/"));
  EXPECT_TRUE(seen.contains("agent_files/"));  // an empty folder still has its entry
  EXPECT_TRUE(seen.contains("media/cache/frames/none/"));
  EXPECT_TRUE(seen.contains("project.db"));

  // No ZIP64 record anywhere: neither the end records nor the extra field.
  std::string bytes = read_bytes(package);
  // These are the signatures 0x06064b50 and 0x07064b50 in file order, the ZIP64 end record and its
  // locator.
  EXPECT_EQ(bytes.find(std::string("PK\x06\x06", 4)), std::string::npos);
  EXPECT_EQ(bytes.find(std::string("PK\x06\x07", 4)), std::string::npos);
}

TEST_F(PackageTest, LeftOutNamesAtEveryDepth) {
  make_project();
  // A live socket, as a running desktop program keeps it.
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (project() / ".orvane.sock").string();
  // Strictly less, since strcpy below also writes the closing NUL into the fixed-size sun_path.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  // bind() is what creates the socket file in the project. The descriptor stays open until the
  // export is done, so the export meets the socket while it is in use.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  write_bytes(project() / "media/imports/take-wal", "log-like name");
  // This pair, like x.orvane.jobs.lock further down, marks the edges of the rule: "-wal" counts
  // only at the very end of a name, and the lock file only when the whole name matches.
  write_bytes(project() / "media/imports/take-wal.mov", "kept");
  write_bytes(project() / "a/b/c/deep-shm", "x");
  write_bytes(project() / "a/b/c/.orvane.sock", "a file of that name");
  write_bytes(project() / ".orvane.jobs.lock", "");
  write_bytes(project() / "a/.orvane.jobs.lock", "");
  write_bytes(project() / "a/x.orvane.jobs.lock", "kept");
  write_bytes(project() / "a/b/c/keep.txt", "kept");
  write_bytes(project() / "a/b/c/old.db-wal", "x");
  // A folder with such a name loses its own entry but not its contents: "cache-wal/" must be
  // missing from the package while "cache-wal/inner.txt" is in it.
  write_bytes(project() / "cache-wal/inner.txt", "inside a left-out folder");
  fs::create_directories(project() / "d-shm");

  const fs::path package = dir / "p.ov.zip";
  auto r = export_project_package(project(), package);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ::close(sock);

  auto names = names_of(package);
  for (const char* gone : {".orvane.sock", "project.db-wal", "project.db-shm", "media/imports/take-wal",
                           "a/b/c/deep-shm", "a/b/c/.orvane.sock", "a/b/c/old.db-wal", "cache-wal/", "d-shm/",
                           ".orvane.jobs.lock", "a/.orvane.jobs.lock"})
    EXPECT_FALSE(names.contains(gone)) << gone;
  for (const char* kept : {"project.db", "media/imports/take-wal.mov", "a/", "a/b/", "a/b/c/", "a/b/c/keep.txt",
                           "cache-wal/inner.txt", "a/x.orvane.jobs.lock"})
    EXPECT_TRUE(names.contains(kept)) << kept;
  // Taken by value because the closing slash is cut off before the suffixes are compared; "d-shm/"
  // would otherwise slip past the check.
  for (std::string n : names) {
    if (n.ends_with("/")) n.pop_back();
    EXPECT_FALSE(n.ends_with("-wal") || n.ends_with("-shm") || n.ends_with(".orvane.sock")) << n;
  }
}

TEST_F(PackageTest, NamesAreUtf8WithForwardSlashes) {
  fs::create_directories(project());
  // The lone byte E9 isn't valid UTF-8 and is replaced by U+FFFD, the bytes EF BF BD. The
  // backslash in the next name turns into "/", so one file at the top of the project is stored as
  // "back/slash.txt", with no entry for a folder "back/".
  write_bytes(project() / "caf\xE9.txt", "latin-1 name");
  write_bytes(project() / "back\\slash.txt", "backslash");
  const fs::path package = dir / "p.ov.zip";
  ASSERT_TRUE(export_project_package(project(), package).has_value());
  EXPECT_EQ(names_of(package), (std::set<std::string>{"caf\xEF\xBF\xBD.txt", "back/slash.txt"}));
}

TEST_F(PackageTest, FoldersWithoutDatabaseOrAnythingExport) {
  // A project.db isn't required: a folder without one is packed as it stands.
  fs::create_directories(project() / "media");
  write_bytes(project() / "notes.txt", "no database here");
  const fs::path package = dir / "p.ov.zip";
  ASSERT_TRUE(export_project_package(project(), package).has_value());
  EXPECT_EQ(names_of(package), (std::set<std::string>{"media/", "notes.txt"}));

  // A folder holding nothing gives an archive holding nothing, which unpacks to nothing.
  fs::create_directories(dir / "bare");
  const fs::path empty = dir / "empty.ov.zip";
  auto r = export_project_package(dir / "bare", empty);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(names_of(empty).empty());
  ASSERT_TRUE(unpack_project_package(empty, dir / "from-empty").has_value());
  EXPECT_TRUE(fs::is_directory(dir / "from-empty"));
  EXPECT_TRUE(fs::is_empty(dir / "from-empty"));
}

TEST_F(PackageTest, LinksLeadingOutOfTheProjectAreNotFollowed) {
  make_project();
  write_bytes(dir / "outside/secret.txt", "SECRET-OUTSIDE");
  // Five links, one for each case: to a file outside, to a folder outside, to a file inside, to a
  // folder inside, and to nothing. The two inside use relative targets, which count from the
  // folder the link is in, not from the project.
  fs::create_symlink(dir / "outside/secret.txt", project() / "media/imports/leak.txt");
  fs::create_symlink(dir / "outside", project() / "media/outside-folder");
  fs::create_symlink("plate.bin", project() / "media/imports/alias.bin");
  fs::create_symlink("imports", project() / "media/imports-again");
  fs::create_symlink("nowhere", project() / "media/dangling");

  const fs::path package = dir / "p.ov.zip";
  auto r = export_project_package(project(), package);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  auto names = names_of(package);
  EXPECT_FALSE(names.contains("media/imports/leak.txt"));
  EXPECT_FALSE(names.contains("media/outside-folder/"));
  EXPECT_FALSE(names.contains("media/outside-folder/secret.txt"));
  EXPECT_FALSE(names.contains("media/dangling"));
  // A link inside the project is packed as what it points to; a linked folder is not entered.
  EXPECT_TRUE(names.contains("media/imports/alias.bin"));
  EXPECT_TRUE(names.contains("media/imports-again/"));
  EXPECT_FALSE(names.contains("media/imports-again/plate.bin"));

  ASSERT_TRUE(unpack_project_package(package, dir / "copy").has_value());
  // The link comes out of the round trip with the bytes of the file it pointed to.
  EXPECT_EQ(read_bytes(dir / "copy/media/imports/alias.bin"), read_bytes(project() / "media/imports/plate.bin"));
}

TEST_F(PackageTest, PackageInsideTheProjectIsRefused) {
  make_project();
  // The third path is only inside the project once ".." is resolved, and the last is the project
  // folder itself. A check that compares the text of the paths alone wouldn't cover the link used
  // further down.
  for (const fs::path& inside : {project() / "p.ov.zip", project() / "media" / "p.ov.zip",
                                 project() / "media" / ".." / "p.ov.zip", project()}) {
    SCOPED_TRACE(inside.string());
    auto r = export_project_package(project(), inside);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find("inside the project folder"), std::string::npos) << r.error().display();
  }
  EXPECT_FALSE(fs::exists(project() / "p.ov.zip"));
  EXPECT_FALSE(fs::exists(project() / "media" / "p.ov.zip"));
  // Through a link to the project folder as well.
  fs::create_symlink(project(), dir / "link-to-project");
  EXPECT_FALSE(export_project_package(project(), dir / "link-to-project" / "p.ov.zip").has_value());
  EXPECT_FALSE(fs::exists(project() / "p.ov.zip"));
}

TEST_F(PackageTest, FailedExportLeavesTheOldPackageAndNoTemporaryFile) {
  make_project();
  fs::create_directories(dir / "out");
  const fs::path package = dir / "out" / "p.ov.zip";
  // Stands for an older package at the same path. An export that wrote straight to the final name
  // would have destroyed it by the time the large file made it fail.
  write_bytes(package, "the package of yesterday");
  // 4 GiB without taking the space: too large for an entry without ZIP64.
  const fs::path huge = project() / "media/generated/huge.mov";
  { std::ofstream(huge).put('x'); }
  // 4 << 30 is 4294967296, one more than the largest size that fits the 32-bit field of a ZIP
  // header. It is the smallest file that has to be refused.
  ASSERT_EQ(::truncate(huge.c_str(), off_t{4} << 30), 0);

  auto r = export_project_package(project(), package);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("media/generated/huge.mov"), std::string::npos) << r.error().display();
  EXPECT_NE(r.error().display().find("4 GiB"), std::string::npos) << r.error().display();
  EXPECT_EQ(read_bytes(package), "the package of yesterday");
  EXPECT_EQ(tree(dir / "out"), (std::set<std::string>{"p.ov.zip"}));

  // A folder that does not exist can't take the package.
  auto missing = export_project_package(project(), dir / "no-such-folder" / "p.ov.zip");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(fs::exists(dir / "no-such-folder"));
}

TEST_F(PackageTest, ExportWhileAnotherConnectionKeepsWriting) {
  make_project();
  store.reset();  // the writer below is the only connection besides the export's
  std::atomic<int64_t> committed{0};
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The thread opens a store of its own, so its commits come from a different connection than
    // the export's, as with a second program at work on the project.
    auto w = ProjectStore::open(project());
    if (!w) {
      failures++;
      return;
    }
    for (int64_t i = 0; !stop; ++i) {
      // Frames from 1000 up keep clear of the 25 markers that make_project() set at 0 to 24.
      model::Marker m{ids::MarkerId::new_id(), timeline, 1000 + i, "live", "#ffffffff", ov_core::now_utc()};
      if (w->insert_marker(m)) committed++;
      else failures++;
    }
  });
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    while (committed.load() < 200 * (round + 1)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Read before the export starts, so it is a lower bound for what the package must hold;
    // commits made during the export may or may not be in it. In the first round at least 200 are
    // in, which asks for 225 markers or more with the 25 of make_project().
    const int64_t before = committed.load();
    const fs::path package = dir / ("p" + std::to_string(round) + ".ov.zip");
    auto r = export_project_package(project(), package);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const fs::path copy = dir / ("copy" + std::to_string(round));
    ASSERT_TRUE(unpack_project_package(package, copy).has_value());
    auto other = ProjectStore::open(copy);
    ASSERT_TRUE(other.has_value()) << other.error().display();
    // SQLite answers with the single row "ok" when the file is sound. A database copied while
    // pages were being written could still open and yet fail here.
    auto check = other->conn().query_optional<std::string>("PRAGMA integrity_check", {},
                                                            [](const Row& row) { return row.text(0); });
    ASSERT_TRUE(check.has_value() && check->has_value());
    EXPECT_EQ(**check, "ok");
    auto markers = other->list_markers(timeline);
    ASSERT_TRUE(markers.has_value());
    // Every marker committed before the export began is in the package.
    EXPECT_GE(static_cast<int64_t>(markers->size()), 25 + before);
  }
  stop = true;
  writer.join();
  // The export may not get in the writer's way either: an insert that fails because the database
  // is locked would be counted here.
  EXPECT_EQ(failures.load(), 0);
}

// ---- Unpacking what must not be unpacked ----

class UnpackRefusal : public PackageTest {
 protected:
  // Unpacks into a new folder and expects a refusal naming `why`, with nothing written.
  void expect_refused(const fs::path& package, const std::string& why, const UnpackLimits& limits = {}) {
    // Two levels that don't exist yet, so a refusal also has to leave no trace of "dest", the
    // parent made on the way.
    const fs::path dest = dir / "dest" / "new";
    auto r = ov_app::package::detail::unpack_project_package_with(package, dest, limits);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find(why), std::string::npos) << r.error().display();
    EXPECT_FALSE(fs::exists(dir / "dest")) << "the unpack left folders behind";
    // Compares with the last snapshot(), so a test has to call that after writing its package and
    // before coming here. A file that escaped to any place under the test's folder shows up as a
    // difference.
    EXPECT_EQ(tree(dir.path()), before) << "the unpack wrote outside its destination";
  }
  // A file outside the destination for the hostile packages to aim at; its content shows whether
  // one got through.
  void SetUp() override { write_bytes(dir / "victim/keep.txt", "untouched"); }
  void snapshot() { before = tree(dir.path()); }
  std::set<std::string> before;
};

TEST_F(UnpackRefusal, HostileEntries) {
  struct Case {
    const char* label;
    std::vector<Item> items;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"climbing", {{"ok.txt", "fine"}, {"../evil.txt", "escaped"}}, "climbs out of the destination folder"},
      {"climbing deep", {{"a/b/../../../victim/keep.txt", "replaced"}}, "climbs out of the destination folder"},
      {"absolute", {{"ok.txt", "fine"}, {(dir / "victim/abs.txt").string(), "escaped"}}, "has an absolute name"},
      {"link", {{"media/", ""}, {"media/link", (dir / "victim").string(), S_IFLNK | 0777}}, "is a symbolic link"},
      {"fifo", {{"pipe", "", S_IFIFO | 0644}}, "is a device or special file"},
      {"device", {{"disk", "", S_IFBLK | 0600}}, "is a device or special file"},
      {"no name", {{"a/..", "x"}}, "has no file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path package = dir / (std::string(c.label) + ".zip");
    // Where a harmless "ok.txt" comes first, the refusal still has to cover the whole package:
    // expect_refused() allows no file to remain. The absolute name points into this test's own
    // folder, so a write through it would change the tree. "a/.." cancels itself out and leaves no
    // name to write to.
    write_zip(package, c.items);
    snapshot();
    expect_refused(package, c.why);
  }
  EXPECT_EQ(read_bytes(dir / "victim/keep.txt"), "untouched");
}

TEST_F(UnpackRefusal, NameHoldingNul) {
  const fs::path package = dir / "nul.zip";
  write_zip(package, {{"fine.txt", "a"}, {"evilXname.txt", "b"}});
  // libzip takes names as C strings, which end at the first NUL, so the archive is written with an
  // X and changed afterwards. The length 9 is given because the literal would otherwise be cut off
  // after "evil".
  patch(package, "evilXname", std::string("evil\0name", 9));
  snapshot();
  expect_refused(package, "has a name holding a NUL byte");
}

TEST_F(UnpackRefusal, TooManyEntriesOrTooManyBytes) {
  const fs::path package = dir / "bomb.zip";
  // 4 MiB of zeros compress to a few KiB.
  write_zip(package, {{"a.bin", std::string(2 << 20, '\0')}, {"b.bin", std::string(2 << 20, '\0')}});
  ASSERT_LT(fs::file_size(package), 64u * 1024);
  snapshot();
  // Each file has 2097152 bytes and would fit alone; only their sum of 4194304 passes 3000000. The
  // next call sets the entry limit below the two entries and leaves the byte limit as it is.
  expect_refused(package, "more than the 3000000 bytes", UnpackLimits{.max_entries = 100, .max_total_bytes = 3'000'000});
  expect_refused(package, "more than the 1 a package may hold", UnpackLimits{.max_entries = 1});
  // Within the limits the same package unpacks.
  auto ok = ov_app::package::detail::unpack_project_package_with(package, dir / "fits",
                                                                 UnpackLimits{.max_entries = 2, .max_total_bytes = 4 << 20});
  // Two entries and 4194304 bytes are exactly the limits given, so reaching a limit is allowed and
  // only going past it is refused.
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(fs::file_size(dir / "fits/b.bin"), 2u << 20);
}

// A ZIP bomb: `count` entries of `entry_bytes` zeros each. The zeros are compressed once and
// their compressed bytes copied into every entry, so building it costs one deflate.
void write_zero_bomb(const fs::path& path, int count, size_t entry_bytes) {
  // The one compressed entry goes into a helper archive beside the target. It is removed at the
  // end, so a snapshot taken afterwards doesn't contain it.
  const fs::path one = path.string() + ".one";
  {
    // libzip reads this buffer during zip_close, so it has to live until the end of the block. The
    // block then frees it before the large archive is put together.
    const std::string zeros(entry_bytes, '\0');
    int err = 0;
    zip_t* za = zip_open(one.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    zip_source_t* src = zip_source_buffer(za, zeros.data(), zeros.size(), 0);
    zip_int64_t index = zip_file_add(za, "zeros.bin", src, ZIP_FL_ENC_RAW);
    ASSERT_GE(index, 0) << zip_strerror(za);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
    ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
  }
  int err = 0;
  zip_t* from = zip_open(one.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(from, nullptr);
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (int i = 0; i < count; ++i) {
    // The whole entry, from its start: copied compressed, not inflated again.
    zip_source_t* src = zip_source_zip(za, from, 0, 0, 0, -1);
    ASSERT_NE(src, nullptr) << zip_strerror(za);
    const std::string name = "media/zeros" + std::to_string(i) + ".bin";
    ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_RAW), 0) << zip_strerror(za);
  }
  // The copying happens here and not in zip_file_add, so `from` must stay open until this call
  // returns.
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
  zip_discard(from);
  fs::remove(one);
}

// Free space as a test sets it, noting the folder it was asked about.
struct FakeDisk {
  // Plenty by default: 2^50 bytes, blocks of one byte and no shortage of inodes. A test that
  // leaves it alone takes the free space out of the question, and the other rules have to decide.
  std::expected<FreeSpace, int> free = FreeSpace{uint64_t{1} << 50, 1, UINT64_MAX};
  std::vector<fs::path> asked;
  // The query refers back to this object, so the disk must outlive the limits it is put into.
  // Changing `free` between two unpacks takes effect at the next question.
  ov_app::package::FreeSpaceQuery query() {
    return [this](const fs::path& folder) {
      asked.push_back(folder);
      return free;
    };
  }
};

TEST_F(UnpackRefusal, BombOfZerosIsRefusedBeforeWriting) {
  // 80 entries of 64 MiB: 5 GiB from a package of about 5 MB.
  const fs::path package = dir / "bomb.ov.zip";
  // 80 times 67108864 is the 5368709120 that the messages below name.
  write_zero_bomb(package, 80, size_t{64} << 20);
  // A package under 6 MiB may expand to less than 630 MB at 100 times its size, so 5 GiB is far
  // past the ratio however well the zeros were compressed.
  ASSERT_LT(fs::file_size(package), 6u << 20);
  snapshot();
  // On a disk with room for it, its expansion gives it away.
  FakeDisk roomy;
  expect_refused(package, "5368709120 bytes, more than 100 times the package's own",
                 UnpackLimits{.free_space = roomy.query()});
  // With the real disk and the shipped limits: refused by one rule or the other.
  expect_refused(package, "its files add up to 5368709120 bytes");
}

TEST_F(UnpackRefusal, ExpansionIsCheckedOncePastItsThreshold) {
  const fs::path package = dir / "zeros.zip";
  // 4 MiB of zeros in a few KiB.
  write_zip(package, {{"a.bin", std::string(2 << 20, '\0')}, {"b.bin", std::string(2 << 20, '\0')}});
  const uint64_t packed = fs::file_size(package);
  // Makes sure that the 4 MiB are more than 100 times the package. Otherwise the first refusal
  // below would fail for want of a large enough ratio, not because of the rule.
  ASSERT_LT(packed * 100, 4u << 20);
  snapshot();
  FakeDisk roomy;
  expect_refused(package, "more than 100 times the package's own",
                 UnpackLimits{.expansion_checked_past = 1 << 20, .free_space = roomy.query()});
  expect_refused(package, "more than 2 times",
                 UnpackLimits{.max_expansion = 2, .expansion_checked_past = 1 << 20, .free_space = roomy.query()});
  struct Fits {
    const char* label;
    UnpackLimits limits;
  };
  // The first case declares exactly the threshold, and the ratio is looked at only past it. In the
  // second the ratio is checked, but at 4194304 times the package's size even a single byte would
  // allow the 4 MiB.
  for (const Fits& c : {Fits{"at the threshold", {.expansion_checked_past = 4 << 20, .free_space = roomy.query()}},
                        Fits{"within the ratio",
                             {.max_expansion = 4 * 1024 * 1024, .expansion_checked_past = 1 << 20,
                              .free_space = roomy.query()}},
                        Fits{"shipped limits", {.free_space = roomy.query()}}}) {
    SCOPED_TRACE(c.label);
    // A folder for each case, since an unpack refuses a destination that holds anything.
    const fs::path dest = dir / "fits" / c.label;
    auto ok = ov_app::package::detail::unpack_project_package_with(package, dest, c.limits);
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    EXPECT_EQ(fs::file_size(dest / "b.bin"), 2u << 20);
  }
}

TEST_F(UnpackRefusal, FilesMustFitInTheFreeSpaceLessTheMargin) {
  const fs::path package = dir / "plate.zip";
  const uint64_t total = 1 << 20;
  write_zip(package, {{"media/", ""}, {"media/plate.bin", random_bytes(total, 11)}});
  snapshot();
  FakeDisk disk;
  const uint64_t margin = 1000;
  // Blocks of one byte: the file's bytes, plus one for "media" and one for each new level of
  // the destination ("dest" and "new").
  const uint64_t needed = total + 3;
  // One byte short: 1048579 + 1000 - 1 is 1049578. After the margin is taken off, 1048578 bytes
  // remain for the 1048579 needed.
  disk.free = FreeSpace{needed + margin - 1};
  expect_refused(package, "its files add up to 1048576 bytes, 1048579 on disk with their 3 folders, but the disk holding",
                 UnpackLimits{.free_space_margin = margin, .free_space = disk.query()});
  // Asked about the folder the destination will be made in: the nearest one that exists.
  ASSERT_EQ(disk.asked.size(), 1u);
  EXPECT_EQ(disk.asked[0], dir.path());
  // The shipped margin.
  disk.free = FreeSpace{needed + ov_app::package::kFreeSpaceMargin - 1};
  expect_refused(package, "bytes free, of which 134217728 are kept free", UnpackLimits{.free_space = disk.query()});
  // 999 free against a margin of 1000: taking one from the other in unsigned numbers would wrap to
  // a huge amount of room, so this case must end in a refusal too.
  disk.free = FreeSpace{margin - 1};  // less than the margin itself
  expect_refused(package, "bytes free", UnpackLimits{.free_space_margin = margin, .free_space = disk.query()});
  // Not knowing the free space counts as a refusal, not as room enough.
  disk.free = std::unexpected(EIO);
  expect_refused(package, "cannot learn the free space of", UnpackLimits{.free_space = disk.query()});

  // Into dir/fits: one level less to make.
  disk.free = FreeSpace{needed - 1 + margin};
  auto ok = ov_app::package::detail::unpack_project_package_with(
      package, dir / "fits", UnpackLimits{.free_space_margin = margin, .free_space = disk.query()});
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(fs::file_size(dir / "fits/media/plate.bin"), total);
  // The real query answers for a folder that exists.
  auto real = ov_app::package::statvfs_free_space(dir.path());
  ASSERT_TRUE(real.has_value());
  EXPECT_GT(real->bytes, 0u);
  EXPECT_GT(real->block_size, 0u);
  EXPECT_GT(real->inodes, 0u);
}

// Small entries take whole blocks and an inode each: 2,000 one-byte files declare 2,000 bytes
// but take 8 MB of 4 KiB blocks, and a package of 100,000 of them could fill a disk whose free
// space its declared bytes never come near.
TEST_F(UnpackRefusal, SmallEntriesCountAsWholeBlocksAndInodes) {
  const fs::path package = dir / "confetti.zip";
  std::vector<Item> items;
  const uint64_t files = 2000;
  for (uint64_t i = 0; i < files; ++i)
    items.push_back({fmt::format("media/{}/{}.txt", i % 10, i), "x"});
  write_zip(package, items);
  snapshot();
  const uint64_t block = 4096;
  const uint64_t margin = uint64_t{1} << 20;
  // The files, "media" with its ten folders, and the two new levels of the destination.
  const uint64_t folders = 1 + 10 + 2;
  // 2000 files and 13 folders make 2013 blocks of 4096 bytes, which is 8245248. A one-byte file
  // costs as much as a full block.
  const uint64_t needed = (files + folders) * block;
  struct Case {
    const char* label;
    FreeSpace free;
    const char* why;  // null: it fits
  };
  // The limits are met from both sides. The first disk has 200000 bytes past the margin, a hundred
  // times the declared 2000 but far less than 8245248. The next is short by one byte, the third by
  // one inode (2012 for 2013), and the last has exactly what is needed.
  const Case cases[] = {
      {"room for the declared bytes only", {margin + 100 * files, block, UINT64_MAX},
       "its files add up to 2000 bytes, 8245248 on disk with their 13 folders"},
      {"one block short", {margin + needed - 1, block, UINT64_MAX}, "bytes free, of which 1048576 are kept free"},
      {"bytes enough, inodes short", {margin + needed, block, files + folders - 1},
       "it holds 2013 files and folders, but the disk holding"},
      {"room for all", {margin + needed, block, files + folders}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeDisk disk;
    disk.free = c.free;
    UnpackLimits limits{.free_space_margin = margin, .free_space = disk.query()};
    if (c.why != nullptr) {
      expect_refused(package, c.why, limits);
      continue;
    }
    // The same destination as in the refusals. This case has to stay last, because the folder it
    // fills would make expect_refused() fail afterwards.
    auto ok = ov_app::package::detail::unpack_project_package_with(package, dir / "dest" / "new", limits);
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    // 1999 % 10 is 9, so this is the last file written, in the last folder.
    EXPECT_EQ(read_bytes(dir / "dest/new/media/9/1999.txt"), "x");
  }
}

// When making the destination's folders fails part-way down, the levels already made go again.
// A writer that can't add to the first level it made (made read-only by the umask) stands for
// a disk that fills up between two levels.
TEST_F(UnpackRefusal, FolderLevelsMadeBeforeADeeperOneFailedAreRemoved) {
  const fs::path package = dir / "p.zip";
  write_zip(package, {{"a.txt", "a"}});
  // The child must be able to make "one" here and to remove it again; both need write permission
  // on this folder.
  fs::permissions(dir.path(), fs::perms::all);  // the writer below may not be this user
  const fs::path dest = dir / "one" / "two" / "three";
  // A process of its own, because the umask and the user change for the whole process and root
  // couldn't be taken back. The child leaves by _exit, so it doesn't run the test program's own
  // exit handlers, and its exit code tells which step went wrong.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root writes into read-only folders all the same: become nobody first.
    if (::geteuid() == 0 && ::setgid(65534) != 0) ::_exit(90);
    // The group was changed first because a process that has given up root may no longer do so.
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(91);
    ::umask(0222);
    // Under a umask of 0222 a folder asked for with 0777 is made with 0555. "one" can be created,
    // but nothing can be added to it, so "two" is where the unpack fails.
    FakeDisk roomy;
    auto r = ov_app::package::detail::unpack_project_package_with(package, dest,
                                                                  UnpackLimits{.free_space = roomy.query()});
    if (r.has_value()) ::_exit(92);
    // Makes sure that it failed at making a folder. A refusal by an earlier check would leave
    // nothing behind either and prove nothing.
    if (r.error().display().find("cannot create the folder") == std::string::npos) ::_exit(93);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the unpack did not fail at making the folder as the test meant";
  EXPECT_FALSE(fs::exists(dir / "one")) << "the first level made was left behind";
}

TEST_F(UnpackRefusal, BombWhoseHeadersLieStopsAtItsDeclaredSize) {
  // 64 MiB of zeros whose headers say 4 KiB: small enough for every rule checked beforehand.
  const fs::path package = dir / "liar-bomb.zip";
  write_zero_bomb(package, 1, size_t{64} << 20);
  // Both numbers are stored little-endian: 00 00 00 04 becomes 00 10 00 00. The compressed data is
  // untouched and still inflates to 64 MiB, so the lie can only be found while inflating.
  patch(package, le32(64 << 20), le32(4096));
  snapshot();
  expect_refused(package, "entry \"media/zeros0.bin\" holds more data than its header declares");
}

TEST_F(UnpackRefusal, EntryHoldingMoreThanItDeclares) {
  const fs::path package = dir / "liar.zip";
  write_zip(package, {{"first.txt", "written first"}, {"zeros.bin", std::string(1 << 20, '\0')}});
  // Both headers now say 16 bytes; the data still inflates to 1 MiB.
  patch(package, le32(1 << 20), le32(16));
  snapshot();
  expect_refused(package, "zeros.bin");
}

TEST_F(UnpackRefusal, DamagedDataRemovesWhatThisUnpackCreated) {
  const fs::path package = dir / "damaged.zip";
  // The order matters: a.txt is whole and comes first, so there is something to clean up when
  // b.txt fails. b.txt is stored uncompressed, which is why its text can be found and patched in
  // the archive.
  write_zip(package, {{"media/", ""},
                      {"media/a.txt", "the first file is fine"},
                      {"media/b.txt", "CORRUPTED-BY-THE-TEST", {}, ZIP_CM_STORE}});
  patch(package, "CORRUPTED", "corrupted");  // stored data no longer matches its CRC-32
  // Into an empty folder that exists: it stays, empty.
  fs::create_directories(dir / "empty-dest");
  auto r = unpack_project_package(package, dir / "empty-dest");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("media/b.txt"), std::string::npos) << r.error().display();
  // The folder belonged to the user before the unpack, so only what was put into it may be
  // removed, not the folder.
  EXPECT_TRUE(fs::is_directory(dir / "empty-dest"));
  EXPECT_TRUE(fs::is_empty(dir / "empty-dest"));
  // Into a new folder: it and its new parents are gone again.
  snapshot();
  expect_refused(package, "media/b.txt");
}

TEST_F(UnpackRefusal, NotAnArchive) {
  write_bytes(dir / "junk.ov.zip", "this is not a zip file at all");
  snapshot();
  expect_refused(dir / "junk.ov.zip", "not a ZIP archive");
  // A package that doesn't exist is reported with the system's own reason, not as a damaged
  // archive.
  expect_refused(dir / "missing.ov.zip", "No such file");
}

TEST_F(UnpackRefusal, DestinationThatHoldsAnything) {
  const fs::path package = dir / "p.zip";
  // "keep.txt" has the same name as the file in "victim", so an unpack that merged into a full
  // folder would replace it and be noticed.
  write_zip(package, {{"media/", ""}, {"media/x.txt", "from the package"}, {"keep.txt", "replaced"}});

  // A folder with files, as a home folder would be.
  auto r = unpack_project_package(package, dir / "victim");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("is not empty"), std::string::npos) << r.error().display();
  EXPECT_EQ(read_bytes(dir / "victim/keep.txt"), "untouched");
  EXPECT_EQ(tree(dir / "victim"), (std::set<std::string>{"keep.txt"}));

  // A folder holding only a link planted to lead the writes elsewhere.
  fs::create_directories(dir / "trap");
  fs::create_directories(dir / "target");
  // If the link counted as nothing and was followed, "media/x.txt" would land in "target". It
  // counts as content, so the folder isn't empty and the unpack is refused.
  fs::create_symlink(dir / "target", dir / "trap" / "media");
  auto t = unpack_project_package(package, dir / "trap");
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(fs::is_empty(dir / "target"));

  // A file where the folder should be.
  write_bytes(dir / "a-file", "x");
  EXPECT_FALSE(unpack_project_package(package, dir / "a-file").has_value());
  EXPECT_EQ(read_bytes(dir / "a-file"), "x");
}

TEST_F(PackageTest, UnpackCreatesMissingParentsAndKeepsDuplicateNamesLastWins) {
  const fs::path package = dir / "p.zip";
  // "./sub/../notes.txt" comes down to "notes.txt", so the two entries meet at one path and the
  // later one stays. The last name isn't split at its backslash, but ending in one marks it as a
  // folder, which keeps the backslash in its name on disk.
  write_zip(package, {{"notes.txt", "first"}, {"./sub/../notes.txt", "second"}, {"sub\\", ""}});
  auto r = unpack_project_package(package, dir / "a/b/c");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(read_bytes(dir / "a/b/c/notes.txt"), "second");
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c/sub\\"));
}

}  // namespace

// ---- Following and stopping a long export or unpack ----

// What a watch was told: every (done, total) report, in order.
struct Reports {
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  // Reports keep going up and never past their whole, which stays the same.
  void expect_steady() const {
    ASSERT_FALSE(seen.empty());
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_LE(seen[i].first, seen[i].second) << "report " << i;
      EXPECT_EQ(seen[i].second, seen.front().second) << "report " << i;
      if (i > 0) {
        EXPECT_GE(seen[i].first, seen[i - 1].first) << "report " << i;
      }
    }
  }
};

// A project with a file large enough to take many buffers.
class PackageWatchTest : public PackageTest {
 protected:
  void SetUp() override {
    make_project();
    write_bytes(project() / "media/imports/take.mov", random_bytes(4 << 20, 11));
    // Closed so that packed_bytes() can count project.db as it lies on disk, with no open store
    // still adding to it.
    store.reset();
    fs::create_directories(dir / "out");
  }
  // The file data of the project that a package carries, in bytes.
  uint64_t packed_bytes() {
    uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(project())) {
      const std::string name = e.path().filename().string();
      // Leaves out the log and shared-memory files by their endings, as the export does, so the
      // sum can be compared with the total the export reports.
      if (e.is_regular_file() && !name.ends_with("-wal") && !name.ends_with("-shm")) total += e.file_size();
    }
    return total;
  }
  // A watch that asks to stop once `after` bytes are reported done.
  ov_app::package::PackageWatch stopping_after(uint64_t after) {
    // The token is taken from `stop` at this moment. A test that puts in a new stop_source has to
    // do so before calling this, or the unpack would listen to the old one.
    return {.stop = stop.get_token(), .progress = [this, after](uint64_t done, uint64_t total) {
              reports.seen.emplace_back(done, total);
              if (done >= after) stop.request_stop();
            }};
  }
  std::stop_source stop;
  Reports reports;
};

TEST_F(PackageWatchTest, ExportReportsEveryFileByteOfTheWhole) {
  const fs::path package = dir / "out" / "p.ov.zip";
  // A count no project reaches, so this watch only records and doesn't ask to stop.
  auto r = export_project_package(project(), package, stopping_after(UINT64_MAX));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  reports.expect_steady();
  EXPECT_GT(reports.seen.size(), 10u) << "reported in buffers, not once per file";
  // The last report must be the whole itself: progress has to end at 100 percent and count the
  // bytes before compression.
  EXPECT_EQ(reports.seen.back(), std::make_pair(packed_bytes(), packed_bytes()));
}

TEST_F(PackageWatchTest, ExportStoppedPartWayLeavesNoPackageNorAnythingOfItsOwn) {
  const fs::path package = dir / "out" / "p.ov.zip";
  for (bool old_package : {false, true}) {
    SCOPED_TRACE(old_package ? "over yesterday's package" : "a new package");
    if (old_package) write_bytes(package, "the package of yesterday");
    // A stop that was requested can't be withdrawn, so the second round needs a new source; with
    // the old one it would be cancelled before its first byte.
    stop = std::stop_source();
    reports = {};
    auto r = export_project_package(project(), package, stopping_after(1 << 20));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().cancelled) << r.error().display();
    reports.expect_steady();
    EXPECT_LT(reports.seen.back().first, reports.seen.back().second) << "it ran to the end";
    // The stop is asked for at 1 MiB and the file alone has 4 MiB, so the export may do less than
    // one more MiB before it gives up. An export that looked only between files would go past
    // this.
    EXPECT_LT(reports.seen.back().first, uint64_t{2} << 20) << "it went on long after the stop";
    if (old_package) {
      EXPECT_EQ(tree(dir / "out"), (std::set<std::string>{"p.ov.zip"}));
      EXPECT_EQ(read_bytes(package), "the package of yesterday");
    } else {
      EXPECT_TRUE(tree(dir / "out").empty()) << "left behind: " << fmt::format("{}", fmt::join(tree(dir / "out"), ", "));
    }
  }
  // Asked to stop before it began: nothing is written at all.
  fs::remove(package);
  // `stop` still carries the request from the last round above. This watch has no progress
  // function, which is allowed.
  auto r = export_project_package(project(), package, {.stop = stop.get_token()});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().cancelled);
  EXPECT_TRUE(tree(dir / "out").empty());
}

TEST_F(PackageWatchTest, UnpackReportsEveryByteAndItsStopTakesAwayWhatItMade) {
  const fs::path package = dir / "out" / "p.ov.zip";
  ASSERT_TRUE(export_project_package(project(), package).has_value());
  {
    SCOPED_TRACE("to the end");
    auto r = unpack_project_package(package, dir / "whole", stopping_after(UINT64_MAX));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    reports.expect_steady();
    EXPECT_EQ(reports.seen.back(), std::make_pair(packed_bytes(), packed_bytes()));
  }
  // Taken after the full unpack, so "whole" belongs to it; the stopped unpacks below must bring
  // the tree back to exactly this.
  const std::set<std::string> outside = tree(dir.path());
  {
    SCOPED_TRACE("stopped part-way into new folder levels");
    stop = std::stop_source();
    reports = {};
    auto r = unpack_project_package(package, dir / "new" / "levels" / "dest", stopping_after(1 << 20));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().cancelled) << r.error().display();
    // Without progress past 1 MiB there would have been nothing to take away, and the checks below
    // would pass for free.
    EXPECT_GE(reports.seen.back().first, uint64_t{1} << 20) << "stopped before it wrote anything";
    EXPECT_LT(reports.seen.back().first, reports.seen.back().second) << "it ran to the end";
    EXPECT_FALSE(fs::exists(dir / "new")) << "the folder levels it made were left behind";
    EXPECT_EQ(tree(dir.path()), outside);
  }
  {
    SCOPED_TRACE("stopped part-way into an empty folder that was there");
    fs::create_directories(dir / "empty");
    stop = std::stop_source();
    auto r = unpack_project_package(package, dir / "empty", stopping_after(1 << 20));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().cancelled);
    EXPECT_TRUE(fs::is_directory(dir / "empty"));
    EXPECT_TRUE(fs::is_empty(dir / "empty"));
    // Takes away the folder this block made, so that the tree matches `outside` again for the last
    // check.
    fs::remove(dir / "empty");
  }
  {
    SCOPED_TRACE("asked to stop before it began");
    // Relies on the request made in the block before, which put in a new source and stopped it;
    // "never" must not even be created.
    auto r = unpack_project_package(package, dir / "never", {.stop = stop.get_token()});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().cancelled);
    EXPECT_EQ(tree(dir.path()), outside);
  }
}

// A package holding a project made before levels, fades, flags, marks and transitions: it
// unpacks and opens, every clip at 0 dB without fades, no transition, the tracks in sync and
// unlocked.
TEST(OlderPackage, OpensWithTheNewRecordsAtTheirDefaults) {
  using Old = ov_testing::ProjectBeforeLevels;
  TempDir dir;
  const fs::path old_project = dir / "made before";
  ASSERT_TRUE(ov_testing::write_project_before_levels(old_project).has_value());
  const fs::path package = dir / "made before.ov.zip";
  ASSERT_TRUE(export_project_package(old_project, package).has_value());

  const fs::path copy = dir / "opened";
  auto u = unpack_project_package(package, copy);
  ASSERT_TRUE(u.has_value()) << u.error().display();
  {
    // What the package holds is the older layout.
    auto conn = ov_core::storage::Connection::open(copy / "project.db");
    ASSERT_TRUE(conn.has_value());
    // Read through a plain Connection and before ProjectStore opens the copy, so the columns are
    // those that were packed. The block closes this connection before the store is opened.
    auto cols = conn->query_all<std::string>("SELECT name FROM pragma_table_info('clips')", {},
                                             [](const Row& r) { return r.text(0); });
    ASSERT_TRUE(cols.has_value());
    EXPECT_EQ(cols->size(), 10u);
  }
  auto opened = ProjectStore::open(copy);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  auto clips = opened->list_clips_for_timeline(ids::TimelineId(Old::kTimeline));
  ASSERT_TRUE(clips.has_value()) << clips.error().display();
  // The exact number matters because the loop below would pass on an empty list without checking
  // anything.
  ASSERT_EQ(clips->size(), 2u);
  for (const auto& c : *clips) {
    EXPECT_EQ(c.gain_db, 0.0) << c.name;
    EXPECT_EQ(c.fade_in_frames, 0) << c.name;
    EXPECT_EQ(c.fade_out_frames, 0) << c.name;
  }
  auto tracks = opened->list_tracks_for_timeline(ids::TimelineId(Old::kTimeline));
  ASSERT_TRUE(tracks.has_value());
  for (const auto& t : *tracks) {
    EXPECT_TRUE(t.sync_lock);
    EXPECT_FALSE(t.locked);
    EXPECT_EQ(t.gain_db, 0.0);
    EXPECT_FALSE(t.solo);
  }
  auto transitions = opened->list_transitions_for_timeline(ids::TimelineId(Old::kTimeline));
  ASSERT_TRUE(transitions.has_value());
  EXPECT_TRUE(transitions->empty());
}

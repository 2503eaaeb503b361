// A save or unpack killed part-way (SIGKILL, as a crash or the out-of-memory killer ends a
// program) leaves no package or project under its final name, and what it left is swept by the
// next save or unpack into that folder and by the next start, never while its writer lives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>

#include "ov/package/package.hpp"
#include "ov/package/temporaries.hpp"
#include "ov/project/store.hpp"
#include "ov/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ov_app::package::PackageWatch;
using ov_testing::TempDir;

void write_random(const fs::path& p, size_t n, unsigned seed) {
  fs::create_directories(p.parent_path());
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  std::ofstream(p, std::ios::binary) << s;
}

// The names in `folder` itself.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

std::set<std::string> minus(std::set<std::string> a, const std::set<std::string>& b) {
  for (const auto& x : b) a.erase(x);
  return a;
}

// A child process that runs a save or unpack, with its folder noted in `notes` as the desktop
// does, and stops itself once a chosen number of bytes is written: the test then kills it there,
// or keeps it stopped as a writer that is still alive.
class Writer {
 public:
  using Operation = std::function<ov_app::package::PackageResult(const PackageWatch&)>;

  Writer(const fs::path& notes, const fs::path& folder, uint64_t stop_at, const Operation& op) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      auto note = ov_app::package::note_unfinished(notes, folder);
      if (!note) ::_exit(80);
      PackageWatch watch{.stop = {}, .progress = [&](uint64_t done, uint64_t) {
                           if (done < stop_at) return;
                           char c = 'x';
                           if (::write(fds[1], &c, 1) != 1) ::_exit(81);
                           for (;;) ::pause();
                         }};
      (void)op(watch);
      ::_exit(82);  // it ran to the end without reaching the chosen point
    }
    ::close(fds[1]);
    char c = 0;
    reached_ = ::read(fds[0], &c, 1) == 1;
    ::close(fds[0]);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { kill(); }

  bool reached() const { return reached_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool reached_ = false;
};

class KilledPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      auto s = ov_core::storage::ProjectStore::init(project(), "Night Shoot", std::nullopt);
      ASSERT_TRUE(s.has_value()) << s.error().display();
    }
    write_random(project() / "media/imports/take.mov", 4 << 20, 11);
    write_random(project() / "media/imports/plate.bin", 300'000, 7);
    fs::create_directories(out());
  }
  fs::path project() const { return dir / "proj"; }
  fs::path out() const { return dir / "out"; }
  fs::path notes() const { return dir / "settings" / "unfinished"; }

  Writer::Operation save_to(const fs::path& package) const {
    return [root = project(), package](const PackageWatch& w) {
      return ov_app::package::export_project_package(root, package, w);
    };
  }
  Writer::Operation unpack_to(const fs::path& package, const fs::path& destination) const {
    return [package, destination](const PackageWatch& w) {
      return ov_app::package::unpack_project_package(package, destination, w);
    };
  }

  TempDir dir;
};

TEST_F(KilledPackageTest, SaveKilledMidWriteIsSweptByTheNextSaveAndStartButALiveSaveIsNot) {
  const fs::path package = out() / "night.ov.zip";
  Writer killed(notes(), out(), 1 << 20, save_to(package));
  ASSERT_TRUE(killed.reached());
  killed.kill();
  const std::set<std::string> left = names_in(out());
  EXPECT_FALSE(left.empty()) << "the save had written nothing when it was killed";
  EXPECT_FALSE(left.contains("night.ov.zip")) << "a half package took the final name";

  Writer live(notes(), out(), 1 << 20, save_to(out() / "other.ov.zip"));
  ASSERT_TRUE(live.reached());
  const std::set<std::string> live_own = minus(names_in(out()), left);
  ASSERT_FALSE(live_own.empty());

  // The next save into the folder: the killed save's temporaries go, the live one's stay.
  auto saved = ov_app::package::export_project_package(project(), package);
  ASSERT_TRUE(saved.has_value()) << saved.error().display();
  std::set<std::string> expected = live_own;
  expected.insert("night.ov.zip");
  EXPECT_EQ(names_in(out()), expected) << "left: " << fmt::format("{}", fmt::join(names_in(out()), ", "));

  // The next start, after the live save was killed too, finds the folder through its note.
  live.kill();
  EXPECT_EQ(ov_app::package::sweep_unfinished(notes()), live_own.size());
  EXPECT_EQ(names_in(out()), (std::set<std::string>{"night.ov.zip"}));
  EXPECT_TRUE(names_in(notes()).empty()) << "the notes of finished sweeps stay";
}

TEST_F(KilledPackageTest, StartSweepsWhatAKilledSaveLeftWithNoLaterSave) {
  Writer killed(notes(), out(), 1 << 20, save_to(out() / "night.ov.zip"));
  ASSERT_TRUE(killed.reached());
  fs::create_directories(dir / "elsewhere");
  Writer live(notes(), dir / "elsewhere", 1 << 20, save_to(dir / "elsewhere" / "x.ov.zip"));
  ASSERT_TRUE(live.reached());
  const std::set<std::string> live_own = names_in(dir / "elsewhere");
  killed.kill();
  ASSERT_FALSE(names_in(out()).empty());

  ov_app::package::sweep_unfinished(notes());
  EXPECT_TRUE(names_in(out()).empty()) << "left: " << fmt::format("{}", fmt::join(names_in(out()), ", "));
  EXPECT_EQ(names_in(dir / "elsewhere"), live_own) << "a live save's temporaries were taken";
  EXPECT_EQ(names_in(notes()).size(), 1u) << "the live save's note was taken";
}

TEST_F(KilledPackageTest, UnpackKilledPartWayLeavesNoHalfProject) {
  const fs::path package = out() / "night.ov.zip";
  ASSERT_TRUE(ov_app::package::export_project_package(project(), package).has_value());
  const fs::path opened = dir / "opened";
  fs::create_directories(opened / "empty");
  for (const char* name : {"new", "empty/"}) {
    SCOPED_TRACE(name);
    Writer killed(notes(), opened, 1 << 20, unpack_to(package, opened / name));
    ASSERT_TRUE(killed.reached());
    killed.kill();
    if (std::string_view(name) == "empty/") {
      EXPECT_TRUE(fs::is_directory(opened / name));
      EXPECT_TRUE(fs::is_empty(opened / name)) << "a half project stands in the chosen folder";
    } else {
      EXPECT_FALSE(fs::exists(opened / name)) << "a half project stands under the chosen name";
    }
  }
  ASSERT_GT(names_in(opened).size(), 1u) << "the killed unpacks left nothing to sweep";

  Writer live(notes(), opened, 1 << 20, unpack_to(package, opened / "live"));
  ASSERT_TRUE(live.reached());
  ov_app::package::sweep_unfinished(notes());
  std::set<std::string> expected = {"empty"};
  for (const auto& n : names_in(opened))
    if (n.starts_with(".live.")) expected.insert(n);
  EXPECT_EQ(expected.size(), 2u) << "the live unpack's folder was taken";
  EXPECT_EQ(names_in(opened), expected);

  // Once it is killed too, the next unpack there sweeps it, and unpacks whole.
  live.kill();
  auto r = ov_app::package::unpack_project_package(package, opened / "empty/");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(names_in(opened), (std::set<std::string>{"empty"}));
  EXPECT_TRUE(fs::exists(opened / "empty" / "project.db"));
  EXPECT_EQ(fs::file_size(opened / "empty" / "media/imports/take.mov"), uint64_t{4} << 20);
}

}  // namespace

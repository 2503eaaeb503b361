// Saving a package from the Project menu and unpacking one from the start screen while frames keep
// drawing: the progress and its Cancel show, what would close or replace the project waits, the
// outcome is acted on in the frame it arrives, and a Cancel or the program's close takes away
// what was written. The real package functions run; a gate holds each one half-way through its
// data, as a large project's media would hold it for minutes.
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "file_dialog_answers.hpp"
#include "panel_fixture.hpp"
#include "ov/package/package.hpp"
#include "ov/package/temporaries.hpp"

namespace fs = std::filesystem;
using namespace ov_app;
using namespace std::chrono_literals;

namespace {

// Holds a package operation once half of its data is done, until the test lets it go or the
// operation is asked to stop; gives up by itself after 10 s, so a program that never stops it
// fails the test instead of hanging it.
class PackageGate {
 public:
  PackageOperations operations() {
    PackageOperations real;
    PackageOperations held;
    held.save = [this, real](const fs::path& root, const fs::path& package, const package::PackageWatch& watch) {
      return real.save(root, package, watched(watch));
    };
    held.unpack = [this, real](const fs::path& package, const fs::path& destination,
                               const package::PackageWatch& watch) {
      return real.unpack(package, destination, watched(watch));
    };
    return held;
  }

  // Waits (up to 5 s) until an operation is held.
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 5s, [this] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  // The hold ended because the operation was asked to stop (not released, not given up).
  bool let_go_by_stop() const {
    std::lock_guard lock(mutex_);
    return let_go_by_stop_;
  }

 private:
  package::PackageWatch watched(const package::PackageWatch& watch) {
    package::PackageWatch w = watch;
    w.progress = [this, watch](uint64_t done, uint64_t total) {
      watch.progress(done, total);
      if (done * 2 < total) return;
      std::unique_lock lock(mutex_);
      if (held_) return;  // held once
      held_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, watch.stop, 10s, [this] { return released_; });
      let_go_by_stop_ = !released_ && watch.stop.stop_requested();
    };
    return w;
  }

  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  bool held_ = false;
  bool released_ = false;
  bool let_go_by_stop_ = false;
};

std::string random_bytes(size_t n) {
  std::mt19937 gen(5);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
  return names;
}

// A workspace whose package operations are held by `gate`, with a medium of 1 MiB in its project.
struct GatedWorkspace {
  PackageGate gate;
  ov_app::testing::PanelWorkspace w{ov_app::testing::PanelWorkspace::Gpu::Off,
                            [this](AppOptions& o) { o.packages = gate.operations(); }};
  std::function<void()> d = w.drawer();

  GatedWorkspace() {
    std::ofstream(w.root / "media" / "take.mov", std::ios::binary) << random_bytes(1 << 20);
    fs::create_directories(w.dir / "out");
  }
  std::string painted_progress(const char* what) const {
    return fmt::format("{}\xE2\x80\xA6 {}%", what, w.app->package_job->task->percent());
  }
  // Frames drawn while the job is held: it is past half its data and not done, and its progress
  // ("Saving package", "Unpacking") and its Cancel show.
  void expect_held_progress(const char* what) {
    w.ui.frames(2, d);
    const int percent = w.app->package_job->task->percent();
    EXPECT_GE(percent, 50);
    EXPECT_LT(percent, 100);
    EXPECT_TRUE(w.ui.find_text(painted_progress(what))) << painted_progress(what);
    ASSERT_TRUE(w.ui.find("Cancel package"));
  }
  // Cancels the held job, or lets it go on, and draws the frame its outcome arrives in: the job
  // and its progress are gone.
  void end_held(bool cancel) {
    if (cancel) w.ui.click("Cancel package", d);
    else gate.release();
    w.app->package_job->task->wait();
    w.ui.frames(1, d);
    EXPECT_FALSE(w.app->package_job);
    EXPECT_FALSE(w.ui.find("package progress"));
  }
};

}  // namespace

// Save Package: while the package is written the workspace draws and its panels act, the top bar
// shows the progress with a Cancel, and Back to Projects and another Save Package wait. Cancel
// leaves no package; letting it finish says so on the status line in the frame it ends.
TEST(PackageJobs, SavePackageShowsItsProgressAndItsCancelLeavesNoPackage) {
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "finished");
    GatedWorkspace g;
    auto& w = g.w;
    const fs::path out = w.dir / "out" / "Night_Drive.ov.zip";
    w.fakes.dialogs->answers.push_back(out);
    w.ui.frames(2, g.d);
    w.ui.click("Project menu", g.d);
    w.ui.click("Save Package (.ov.zip)", g.d);
    ASSERT_TRUE(w.app->file_dialog);
    w.app->file_dialog->task->wait();
    w.ui.frames(1, g.d);
    ASSERT_TRUE(w.app->package_job) << w.status();
    ASSERT_TRUE(g.gate.wait_held());
    w.app->status = "before";

    ASSERT_NO_FATAL_FAILURE(g.expect_held_progress("Saving package"));
    // What would take the project from under the package waits ...
    w.ui.click("Back to Projects", g.d);
    EXPECT_TRUE(w.app->project_open()) << "Back to Projects acted";
    w.ui.click("Project menu", g.d);
    w.ui.click("Save Package (.ov.zip)", g.d);
    EXPECT_FALSE(w.app->file_dialog) << "a second package was asked for";
    EXPECT_EQ(w.fakes.dialogs->asked.size(), 1u);
    // ... the rest of the workspace does not (the first click closes the menu).
    const uint8_t other = w.app->lower_view == kLowerCanvas ? kLowerBin : kLowerCanvas;
    w.ui.click(other == kLowerBin ? "Bin" : "Canvas", g.d);
    w.ui.click(other == kLowerBin ? "Bin" : "Canvas", g.d);
    EXPECT_EQ(w.app->lower_view, other) << "the lower panel's tabs waited too";
    ASSERT_TRUE(w.app->package_job);
    EXPECT_EQ(w.status(), "before");

    g.end_held(cancel);
    if (cancel) {
      EXPECT_TRUE(g.gate.let_go_by_stop());
      EXPECT_EQ(w.status(), "before") << "a cancelled save has nothing to say";
      EXPECT_TRUE(listing(w.dir / "out").empty()) << "left behind: " << *listing(w.dir / "out").begin();
    } else {
      EXPECT_EQ(w.status(), "Saved package: " + out.string());
      EXPECT_EQ(listing(w.dir / "out"), std::set<std::string>{"Night_Drive.ov.zip"});
      EXPECT_TRUE(package::unpack_project_package(out, w.dir / "copy"));
      EXPECT_TRUE(fs::exists(w.dir / "copy" / "media" / "take.mov"));
    }
    // The top bar acts again.
    w.ui.click("Back to Projects", g.d);
    EXPECT_FALSE(w.app->project_open());
  }
}

// Open .ov.zip Package: while it unpacks the start screen draws with the progress and a Cancel,
// and its ways to create or open another project wait. Cancel takes away the files unpacked so
// far and the folder levels the unpack made; letting it finish opens the unpacked project.
TEST(PackageJobs, UnpackShowsItsProgressAndItsCancelTakesAwayWhatItMade) {
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "finished");
    GatedWorkspace g;
    auto& w = g.w;
    const fs::path package = w.dir / "out" / "Night_Drive.ov.zip";
    ASSERT_TRUE(package::export_project_package(w.root, package));
    w.app->close_project();
    ASSERT_FALSE(w.app->config.recent_projects.empty());
    const fs::path destination = w.dir / "new" / "levels" / "Night_Drive";
    w.fakes.dialogs->answers.push_back(package);
    w.fakes.dialogs->answers.push_back(destination);
    w.ui.frames(2, g.d);
    w.ui.click("Open Package", g.d);
    for (int i = 0; i < 2 && w.app->file_dialog; ++i) {
      w.app->file_dialog->task->wait();
      w.ui.frames(1, g.d);
    }
    ASSERT_TRUE(w.app->package_job) << w.status();
    ASSERT_TRUE(g.gate.wait_held());
    // Half unpacked, it stands in a hidden folder beside the destination, never under its name.
    EXPECT_FALSE(fs::exists(destination)) << "a half project stands under the chosen name";
    const std::set<std::string> beside = listing(destination.parent_path());
    ASSERT_EQ(beside.size(), 1u);
    ASSERT_TRUE(fs::exists(destination.parent_path() / *beside.begin() / "media" / "take.mov"))
        << "held before it wrote anything";
    w.app->status = "before";

    ASSERT_NO_FATAL_FAILURE(g.expect_held_progress("Unpacking"));
    // Nothing else opens or creates a project meanwhile.
    for (const char* other : {"Create Project Folder", "Open Existing Project", "Open Package"}) {
      w.ui.click(other, g.d);
      EXPECT_FALSE(w.app->file_dialog) << other << " acted";
    }
    w.ui.click("recent project", g.d);
    EXPECT_FALSE(w.app->project_open()) << "a recent project opened";
    EXPECT_EQ(w.fakes.dialogs->asked.size(), 2u);
    ASSERT_TRUE(w.app->package_job);

    g.end_held(cancel);
    if (cancel) {
      EXPECT_TRUE(g.gate.let_go_by_stop());
      EXPECT_FALSE(w.app->project_open());
      EXPECT_EQ(w.status(), "before") << "a cancelled unpack has nothing to say";
      EXPECT_FALSE(fs::exists(w.dir / "new")) << "the unpacked files or the folders made for them were left";
      // The start screen acts again.
      w.ui.click("Open Existing Project", g.d);
      EXPECT_TRUE(w.app->file_dialog);
    } else {
      ASSERT_TRUE(w.app->project_open()) << w.status();
      EXPECT_EQ(w.app->project->root, destination);
      EXPECT_EQ(fs::file_size(destination / "media" / "take.mov"), 1u << 20);
    }
  }
}

// A failed save and a failed unpack say why on the status line, with the texts of old.
TEST(PackageJobs, FailuresShowOnTheStatusLine) {
  {
    ov_app::testing::PanelWorkspace w;
    auto d = w.drawer();
    w.app->start_package_save(w.root, w.dir / "no-such-folder" / "p.ov.zip");
    ov_app::testing::settle_file_dialogs(*w.app, w.ui, d);
    EXPECT_EQ(w.status().rfind("Package error: cannot write the package ", 0), 0u) << w.status();
  }
  {
    ov_app::testing::PanelWorkspace w;
    auto d = w.drawer();
    w.app->close_project();
    std::ofstream(w.dir / "junk.ov.zip") << "not a package";
    w.app->start_package_unpack(w.dir / "junk.ov.zip", w.dir / "dest");
    ov_app::testing::settle_file_dialogs(*w.app, w.ui, d);
    EXPECT_EQ(w.status().rfind("Unpack failed: cannot unpack ", 0), 0u) << w.status();
    EXPECT_FALSE(w.app->project_open());
    EXPECT_FALSE(fs::exists(w.dir / "dest"));
  }
}

// Closing the program while a package is saved or unpacked stops the work and takes away what
// it wrote.
TEST(PackageJobs, ClosingStopsTheWorkAndLeavesNothingHalfWritten) {
  for (bool save : {true, false}) {
    SCOPED_TRACE(save ? "saving" : "unpacking");
    GatedWorkspace g;
    auto& w = g.w;
    const fs::path package = w.dir / "out" / "Night_Drive.ov.zip";
    if (save) {
      w.app->start_package_save(w.root, package);
    } else {
      ASSERT_TRUE(package::export_project_package(w.root, package));
      w.app->close_project();
      w.app->start_package_unpack(package, w.dir / "new" / "Night_Drive");
    }
    ASSERT_TRUE(w.app->package_job);
    ASSERT_TRUE(g.gate.wait_held());
    w.ui.frames(2, g.d);
    w.app.reset();
    EXPECT_TRUE(g.gate.let_go_by_stop()) << "the close did not stop the work";
    if (save) EXPECT_TRUE(listing(w.dir / "out").empty()) << "left behind: " << *listing(w.dir / "out").begin();
    else EXPECT_FALSE(fs::exists(w.dir / "new"));
  }
}

// What a killed run left outside any project goes at the next start, on a worker: the settings
// file's temporary, and the unfinished package that a save noted in the settings folder; a live
// save's folder is left alone. The leftovers are made as a killed writer leaves them (no lock).
TEST(PackageJobs, TheNextStartSweepsWhatAKilledSaveLeft) {
  ov_testing::TempDir outside;
  const fs::path out = outside / "out";
  const fs::path unfinished = out / ".Night.ov.zip.tmp-999999-0.ov-part";
  const fs::path settings_temp = outside / "settings" / ".config.json.tmp-999999-1";
  std::optional<ov_core::sys::OwnedTemp> live_note;
  std::optional<ov_core::sys::OwnedTemp> live_save;
  auto leave = [&](AppOptions& o) {
    o.config_path = outside / "settings" / "config.json";
    fs::create_directories(unfinished / "db");
    std::ofstream(unfinished / "Night.ov.zip.a1b2c3") << "half an archive";
    std::ofstream(settings_temp) << "{";
    const fs::path notes = unfinished_notes(o.config_path);
    fs::create_directories(notes);
    std::ofstream(notes / ".package.tmp-999999-2") << out.string();
    // Another program's save in progress into the same folder.
    auto note = package::note_unfinished(notes, out);
    ASSERT_TRUE(note.has_value());
    live_note.emplace(std::move(*note));
    auto save = package::make_package_temp_folder(out / "Other.ov.zip");
    ASSERT_TRUE(save.has_value());
    live_save.emplace(std::move(*save));
  };
  ov_app::testing::PanelWorkspace w{ov_app::testing::PanelWorkspace::Gpu::Off, leave};
  ASSERT_TRUE(live_save);
  const fs::path dead_note = unfinished_notes(w.app->config_path()) / ".package.tmp-999999-2";
  for (int i = 0; i < 1000 && (fs::exists(unfinished) || fs::exists(settings_temp) || fs::exists(dead_note)); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(unfinished)) << "the killed save's folder stayed";
  EXPECT_FALSE(fs::exists(settings_temp)) << "the settings file's temporary stayed";
  EXPECT_EQ(listing(out), std::set<std::string>{live_save->path().filename().string()});
  EXPECT_EQ(listing(unfinished_notes(w.app->config_path())), std::set<std::string>{live_note->path().filename().string()});
}

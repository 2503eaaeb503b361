// The start screen's and the Project menu's file dialogs while the person takes their time: frames
// keep drawing, the rest of the window waits for the answer, the answer is acted on in the frame
// it arrives. (Closing the program while one shows: closing_test.cpp.)
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "panel_fixture.hpp"
#include "ov/app/frame_logic.hpp"
#include "ov/package/package.hpp"
#include "ov/ui/keys.hpp"

namespace fs = std::filesystem;
using namespace ov_app;
using namespace std::chrono_literals;

namespace {

// A chooser the person answers when the test says so. It gives up by itself after `patience`
// (so a program that waits for it on its UI thread fails the test instead of hanging it) or when
// its stop is requested.
class HeldDialogs final : public FileDialogs {
 public:
  explicit HeldDialogs(std::chrono::milliseconds patience = 3s) : patience_(patience) {}

  std::optional<fs::path> pick_folder(std::string_view title, std::stop_token stop) override { return hold(title, stop); }
  std::optional<fs::path> pick_file(std::string_view title, const std::vector<FileFilter>&,
                                    std::stop_token stop) override {
    return hold(title, stop);
  }
  std::optional<fs::path> save_file(std::string_view title, std::string_view, std::stop_token stop) override {
    return hold(title, stop);
  }

  // The person picks `path` (none: cancels) in the dialog showing now.
  void answer(std::optional<fs::path> path) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(path));
    cv_.notify_all();
  }
  // Waits (up to 5 s) until a dialog shows; its title.
  std::optional<std::string> wait_showing() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, 5s, [&] { return showing_; })) return std::nullopt;
    return titles_.back();
  }
  bool showing() const {
    std::lock_guard lock(mutex_);
    return showing_;
  }
  size_t shown() const {
    std::lock_guard lock(mutex_);
    return titles_.size();
  }

 private:
  std::optional<fs::path> hold(std::string_view title, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    titles_.emplace_back(title);
    showing_ = true;
    cv_.notify_all();
    const bool answered = cv_.wait_for(lock, stop, patience_, [&] { return !answers_.empty(); });
    showing_ = false;
    cv_.notify_all();
    if (!answered) return std::nullopt;
    auto a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }

  std::chrono::milliseconds patience_;
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<std::optional<fs::path>> answers_;
  std::vector<std::string> titles_;
  bool showing_ = false;
};

// A signed-in app on the start screen (or, with a project, the workspace) whose dialogs are held.
struct Held {
  ov_testing::TempDir dir;
  ui_test::Driver ui{{.host_window = false}};
  TestSeams fakes = TestSeams::make();
  std::shared_ptr<HeldDialogs> dialogs = std::make_shared<HeldDialogs>();
  std::unique_ptr<OrvaneApp> app;
  std::function<void()> draw = [this] { app->ui_frame(); };

  Held() {
    fakes.seams.file_dialogs = dialogs;
    AppOptions o;
    o.config_path = dir / "config.json";
    o.gpu = false;
    o.serve_project_socket = false;
    app = OrvaneApp::create(fakes.seams, o);
    app->config.sign_in_supabase_session("director@example.com", std::nullopt, "token", std::nullopt, true);
  }
  fs::path make_project(const std::string& name, const std::string& title) {
    const fs::path root = dir / name;
    EXPECT_TRUE(ov_core::ProjectEngine::init(root, title, std::nullopt));
    return root;
  }
  // Answers the dialog showing now and draws until its answer was acted on.
  void answer(std::optional<fs::path> path) {
    ASSERT_TRUE(app->file_dialog);
    dialogs->answer(std::move(path));
    app->file_dialog->task->wait();
    ui.frames(1, draw);
    // A package save or unpack that the answer started runs to its end; its outcome is taken in
    // the frame it arrives.
    if (app->package_job) {
      app->package_job->task->wait();
      ui.frames(1, draw);
    }
  }
  std::string status() const { return app->status.value_or("<none>"); }
};

// While a dialog shows: frames are drawn, and neither a click nor a key reaches the window.
void expect_window_waits(Held& h, std::string_view other_button) {
  ASSERT_TRUE(h.dialogs->showing()) << "the click returned only once the dialog had gone";
  ASSERT_TRUE(h.app->file_dialog_open());
  h.ui.frames(3, h.draw);
  h.ui.click(other_button, h.draw);
  h.ui.press_key(ui::keys::Space, h.draw);
  EXPECT_EQ(h.dialogs->shown(), 1u) << "a second dialog was asked for";
  EXPECT_TRUE(h.dialogs->showing());
}

}  // namespace

// Each start-screen dialog: frames go on while it shows and the screen takes no input; the
// answer is acted on in the frame it arrives.
TEST(FileDialogs, StartScreenDialogsLetFramesDrawAndActOnTheAnswer) {
  {
    SCOPED_TRACE("Create Project Folder");
    Held h;
    fs::create_directories(h.dir / "films");
    h.ui.frames(2, h.draw);
    h.ui.click("Create Project Folder", h.draw);
    EXPECT_EQ(h.dialogs->wait_showing(), "Choose where to create the project folder");
    expect_window_waits(h, "Open Existing Project");
    EXPECT_FALSE(h.app->project_open());
    h.answer(h.dir / "films");
    ASSERT_TRUE(h.app->project_open()) << h.status();
    EXPECT_EQ(h.app->project->root, h.dir / "films" / "Untitled_Project");
    EXPECT_FALSE(h.app->file_dialog_open());
  }
  {
    SCOPED_TRACE("Open Existing Project");
    Held h;
    const fs::path root = h.make_project("storm", "Storm Courier");
    h.ui.frames(2, h.draw);
    h.ui.click("Open Existing Project", h.draw);
    EXPECT_EQ(h.dialogs->wait_showing(), "Open an Orvane project folder");
    expect_window_waits(h, "Open Package");
    h.answer(root);
    ASSERT_TRUE(h.app->project_open()) << h.status();
    EXPECT_EQ(h.app->project->meta.title, "Storm Courier");
  }
  {
    SCOPED_TRACE("Open .ov.zip Package, then its destination");
    Held h;
    const fs::path source = h.make_project("source", "Storm Courier");
    ASSERT_TRUE(ov_app::package::export_project_package(source, h.dir / "storm.ov.zip"));
    h.ui.frames(2, h.draw);
    h.ui.click("Open Package", h.draw);
    EXPECT_EQ(h.dialogs->wait_showing(), "Open an Orvane package");
    expect_window_waits(h, "Create Project Folder");
    h.answer(h.dir / "storm.ov.zip");
    // The destination's dialog follows in the same frame, and the window still waits.
    EXPECT_EQ(h.dialogs->wait_showing(), "Choose a new or empty folder to unpack into");
    ASSERT_TRUE(h.app->file_dialog_open());
    h.ui.click("Open Existing Project", h.draw);
    EXPECT_EQ(h.dialogs->shown(), 2u);
    h.answer(h.dir / "unpacked");
    ASSERT_TRUE(h.app->project_open()) << h.status();
    EXPECT_EQ(h.app->project->root, h.dir / "unpacked");
  }
  {
    SCOPED_TRACE("a cancelled dialog");
    Held h;
    h.ui.frames(2, h.draw);
    h.ui.click("Open Existing Project", h.draw);
    ASSERT_TRUE(h.dialogs->wait_showing());
    h.answer(std::nullopt);
    EXPECT_FALSE(h.app->file_dialog_open());
    EXPECT_FALSE(h.app->project_open());
    EXPECT_FALSE(h.app->status);
    // The screen takes input again.
    h.ui.click("Create Project Folder", h.draw);
    EXPECT_TRUE(h.dialogs->wait_showing());
    EXPECT_EQ(h.dialogs->shown(), 2u);
  }
}

// Save Package's dialog: the workspace keeps drawing, and neither its top bar, its panels nor
// the undo key act until the answer, which saves the package in the frame it arrives.
TEST(FileDialogs, SavePackageLetsTheWorkspaceDrawAndWait) {
  Held h;
  const fs::path root = h.make_project("film", "Night Drive");
  h.app->open_project_folder(root);
  ASSERT_TRUE(h.app->project_open()) << h.status();
  const auto track = h.app->project->tracks_by_timeline[h.app->project->selected_timeline->str()].front().id;
  h.app->run_human_command(ov_core::commands::cmd::AddClip{
      track, "Kept", ov_core::model::ClipSource{ov_core::model::clip_source::Title{"Kept"}}, 0, 24, 0, 1.0});
  h.ui.frames(2, h.draw);
  h.ui.click("Project menu", h.draw);
  h.ui.click("Save Package (.ov.zip)", h.draw);
  EXPECT_EQ(h.dialogs->wait_showing(), "Save the project as a package");
  ASSERT_TRUE(h.dialogs->showing()) << "the click returned only once the dialog had gone";
  const uint8_t lower_before = h.app->lower_view;
  const size_t clips_before = h.app->project->clips_by_timeline[h.app->project->selected_timeline->str()].size();
  h.ui.frames(3, h.draw);
  h.ui.click("Back to Projects", h.draw);
  h.ui.click(h.app->lower_view == kLowerCanvas ? "Bin" : "Canvas", h.draw);
  h.ui.press_key(ui::keys::letter('Z'), h.draw, {.ctrl = true});
  EXPECT_TRUE(h.app->project_open()) << "Back to Projects acted";
  EXPECT_EQ(h.app->lower_view, lower_before) << "a panel's tab acted";
  EXPECT_EQ(h.app->project->clips_by_timeline[h.app->project->selected_timeline->str()].size(), clips_before)
      << "the undo key acted";
  EXPECT_TRUE(h.dialogs->showing());

  const fs::path out = h.dir / "out.ov.zip";
  h.answer(out);
  EXPECT_EQ(h.status(), "Saved package: " + out.string());
  EXPECT_TRUE(fs::exists(out));
  // The window takes input again.
  h.ui.press_key(ui::keys::letter('Z'), h.draw, {.ctrl = true});
  EXPECT_EQ(h.status().rfind("Undid batch", 0), 0u) << h.status();
}

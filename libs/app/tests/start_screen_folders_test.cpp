// The new project's folder from the start screen: a chosen folder given with a trailing "/",
// and titles beginning with "." (never a hidden folder), through the UI test driver.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ov/app/app.hpp"
#include "ov/app/screens.hpp"
#include "ov/app/test_seams.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/ui/test_driver.hpp"
#include "file_dialog_answers.hpp"

namespace fs = std::filesystem;
using ov_app::OrvaneApp;

namespace {

struct StartScreen {
  ov_testing::TempDir dir;
  ov_app::ui_test::Driver ui{{.host_window = false}};
  ov_app::TestSeams fakes = ov_app::TestSeams::make();
  std::unique_ptr<OrvaneApp> app;
  std::function<void()> draw = [this] { app->ui_frame(); };
  StartScreen() {
    ov_app::AppOptions o;
    o.config_path = dir / "cfg" / "config.json";
    o.gpu = false;
    o.serve_project_socket = false;
    app = OrvaneApp::create(fakes.seams, o);
    app->config.sign_in_supabase_session("director@example.com", std::nullopt, "token", std::nullopt, true);
  }
  // Types the title, then Create Project Folder… with the dialog answering `chosen`.
  void create(const std::string& title, const std::string& chosen) {
    ui.frames(2, draw);
    ui.click("project title", draw);
    ui.type(title, draw);
    ui.frames(1, draw);
    fakes.dialogs->answers.push_back(fs::path(chosen));
    ui.click("Create Project Folder", draw);
    ov_app::testing::settle_file_dialogs(*app, ui, draw);
  }
  std::string status() const { return app->status.value_or("<none>"); }
};

}  // namespace

TEST(StartScreenFolders, AChosenFolderEndingInASlashIsAccepted) {
  for (const std::string tail : {"/", "//"}) {
    SCOPED_TRACE("chosen folder ending in \"" + tail + "\"");
    StartScreen s;
    const fs::path projects = s.dir / "Projects";
    fs::create_directories(projects);
    s.create("Night Drive", projects.string() + tail);
    ASSERT_TRUE(s.app->project_open()) << s.status();
    EXPECT_EQ(s.app->project->root, projects / "Night_Drive");
    EXPECT_TRUE(fs::exists(projects / "Night_Drive" / "project.db"));
  }
  // Joined alone: the trailing separators make no other folder; the root folder stays itself.
  using ov_app::start_screen::new_project_folder;
  EXPECT_EQ(new_project_folder("/films/", "Night Drive").value(), fs::path("/films/Night_Drive"));
  EXPECT_EQ(new_project_folder("/films///", "x").value(), fs::path("/films/x"));
  EXPECT_EQ(new_project_folder("/", "x").value(), fs::path("/x"));
  EXPECT_EQ(new_project_folder("films/", "x").value(), fs::path("films/x"));
}

TEST(StartScreenFolders, ATitleBeginningWithADotMakesNoHiddenFolder) {
  struct Case {
    std::string title, folder;
  };
  const Case cases[] = {
      {".hidden", "_hidden"},
      {"..", "__"},
      {"...Night.Drive.", "___Night.Drive."},
      {" .dot first", "_dot_first"},  // trimmed first, then the dot
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    StartScreen s;
    const fs::path projects = s.dir / "Projects";
    fs::create_directories(projects);
    s.create(c.title, projects.string());
    ASSERT_TRUE(s.app->project_open()) << s.status();
    EXPECT_EQ(s.app->project->root, projects / c.folder);
    // The one folder made is the project's, and it is not hidden.
    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator(projects)) made.push_back(e.path().filename().string());
    EXPECT_EQ(made, std::vector<std::string>{c.folder});
    EXPECT_EQ(s.app->project->meta.title, ov_app::start_screen::project_title(c.title));
  }
  // Save Package's suggested name follows the same rule.
  EXPECT_EQ(ov_app::top_bar::suggested_package_name(".hidden"), "_hidden.ov.zip");
  EXPECT_EQ(ov_app::top_bar::suggested_package_name("."), "_.ov.zip");
}

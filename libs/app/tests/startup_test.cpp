// Start-up: the state built in order, the settings file written at every start, no GPU, a
// folder that can't be written, and the first screen chosen from the state.
#include <fstream>

#include <gtest/gtest.h>

#include "ov/app/app.hpp"
#include "ov/app/managers.hpp"
#include "ov/app/test_seams.hpp"
#include "ov/project/engine.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/ui/test_driver.hpp"
#include "ov/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using ov_app::AppOptions;
using ov_app::OrvaneApp;
using ov_app::TestSeams;
using ov_testing::TempDir;

namespace {

AppOptions no_gpu(const fs::path& config) {
  AppOptions o;
  o.config_path = config;
  o.gpu = false;
  return o;
}

const char* kStored = R"({
  "session": {
    "email": "director@example.com",
    "user_id": null,
    "signed_up_at": "2025-01-02T03:04:05Z",
    "last_opened_at": "2025-01-02T03:04:05Z",
    "app_version": "0.0.9",
    "terms_accepted": true,
    "offline_token": "ovoffln_0123456789abcdef0123456789abcdef",
    "access_token": null,
    "refresh_token": null,
    "share_friction_signals": true,
    "is_live_supabase": true
  },
  "recent_projects": [
    "/films/night_drive"
  ]
})";

}  // namespace

TEST(Startup, FirstStartCreatesTheSettingsFolderAndFile) {
  TempDir dir;
  ov_app::ui_test::Driver ui;  // an ImGui context to build into
  auto fakes = TestSeams::make();
  const fs::path cfg = dir / "config" / "Orvane" / "config.json";
  auto app = OrvaneApp::create(fakes.seams, no_gpu(cfg));
  ASSERT_TRUE(fs::exists(cfg));
  EXPECT_EQ(ov_core::sys::read_file(cfg).value(), "{\n  \"session\": null,\n  \"recent_projects\": []\n}");
  EXPECT_FALSE(app->config.session);
  EXPECT_FALSE(app->status);
  // Every start: Follow on, normal layout, nothing open.
  EXPECT_TRUE(app->follow_agent);
  EXPECT_EQ(app->filled_panel, ov_app::kPanelNone);
  EXPECT_EQ(app->hovered_panel, ov_app::kPanelNone);
  EXPECT_EQ(app->manager_window, ov_app::kManagerNone);
  EXPECT_FALSE(app->project_open());
  EXPECT_EQ(app->viewer.frame_width, 16u);
  EXPECT_EQ(app->viewer.frame_height, 9u);
  EXPECT_FLOAT_EQ(app->grade.contrast, 1.0f);
}

// The login keyring is locked: every read of it waits until its owner answers the unlock prompt.
// The state is built and frames are drawn without asking it; the stored session is renewed and
// its token stays in the key store until an update needs it.
TEST(Startup, AStoredSessionIsRenewedWithoutWaitingOnALockedKeyring) {
  TempDir dir;
  ov_app::ui_test::Driver ui({.host_window = false});
  auto fakes = TestSeams::make();
  auto locked = std::make_shared<ov_app::HangingKeyStore>(std::chrono::seconds(5));
  ASSERT_TRUE(locked->store("director@example.com/access_token", "tok-a"));
  fakes.seams.account_tokens = locked;
  fakes.seams.provider_keys = locked;
  const fs::path cfg = dir / "Orvane" / "config.json";
  fs::create_directories(cfg.parent_path());
  std::ofstream(cfg) << kStored;
  const auto start = ov_core::Instant{std::chrono::sys_days{std::chrono::year{2026} / 5 / 6}} + std::chrono::hours(7);
  fakes.clock->set_utc(start);

  const auto began = std::chrono::steady_clock::now();
  auto app = OrvaneApp::create(fakes.seams, no_gpu(cfg));
  ui.frames(3, [&] { app->ui_frame(); });
  // One read would wait 5 s; the bound is far below it and far above a loaded machine's start.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  EXPECT_EQ(locked->reads(), 0);
  EXPECT_TRUE(ui.find("start screen"));
  ASSERT_TRUE(app->config.session);
  EXPECT_EQ(app->config.session->last_opened_at, start);
  EXPECT_EQ(app->config.session->app_version, "0.1.0");
  EXPECT_FALSE(app->config.session->access_token);
  const std::string written = ov_core::sys::read_file(cfg).value();
  EXPECT_NE(written.find("\"last_opened_at\": \"2026-05-06T07:00:00Z\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"app_version\": \"0.1.0\""), std::string::npos);
  EXPECT_EQ(written.find("tok-a"), std::string::npos);
  EXPECT_NE(written.find("/films/night_drive"), std::string::npos);
  EXPECT_EQ(locked->items.find("director@example.com/access_token"), "tok-a") << "the token stays stored";
}

TEST(Startup, WithoutAUsableGpuTheSignInScreenIsReached) {
  TempDir dir;
  ov_app::ui_test::Driver ui({.host_window = false});
  auto fakes = TestSeams::make();
  AppOptions o;
  o.config_path = dir / "config.json";
  o.gpu = true;
  o.webgpu_library = (dir / "no-such-libwebgpu.so").string();
  auto app = OrvaneApp::create(fakes.seams, o);
  EXPECT_FALSE(app->picture_engine);
  EXPECT_FALSE(app->renderer_3d);
  EXPECT_TRUE(app->gpu_unavailable);
  ui.frame([&] { app->ui_frame(); });
  ImDrawData* dd = ui.draw_data();
  ASSERT_NE(dd, nullptr);
  EXPECT_GT(dd->TotalVtxCount, 0);
}

TEST(Startup, AFolderThatCannotBeWrittenDoesNotStopTheProgram) {
  TempDir dir;
  ov_app::ui_test::Driver ui;
  auto fakes = TestSeams::make();
  // The settings folder's place is taken by a file: creating it fails.
  std::ofstream(dir / "Orvane") << "not a folder";
  auto app = OrvaneApp::create(fakes.seams, no_gpu(dir / "Orvane" / "config.json"));
  EXPECT_FALSE(app->config.session);
  app->config.record_recent_project("/films/x");
  app->save_config();  // ignored failure
  EXPECT_EQ(app->config.recent_projects.size(), 1u);
}

TEST(Startup, AnUnreadableSettingsFileIsSetAsideAndSaid) {
  TempDir dir;
  ov_app::ui_test::Driver ui;
  auto fakes = TestSeams::make();
  const fs::path cfg = dir / "config.json";
  std::ofstream(cfg) << "{\"session\": null}";  // recent_projects missing: damaged
  auto app = OrvaneApp::create(fakes.seams, no_gpu(cfg));
  ASSERT_TRUE(app->status);
  EXPECT_NE(app->status->find("config.json.bad"), std::string::npos);
  EXPECT_EQ(ov_core::sys::read_file(dir / "config.json.bad").value(), "{\"session\": null}");
  EXPECT_EQ(ov_core::sys::read_file(cfg).value(), "{\n  \"session\": null,\n  \"recent_projects\": []\n}");
}

// An unreadable settings file that can't be set aside (its ".bad" name is taken by a folder) is
// left as it is, as the status line says: no save of that run writes over it, at start-up or
// later (recording a recent project, a sign-out).
TEST(Startup, AnUnreadableSettingsFileThatCannotBeSetAsideIsNeverWrittenOver) {
  TempDir dir;
  ov_app::ui_test::Driver ui;
  auto fakes = TestSeams::make();
  const fs::path cfg = dir / "config.json";
  const std::string damaged = "{\"session\": null, \"recent_projects\": [\"/films/a\"]";  // cut short
  std::ofstream(cfg) << damaged;
  fs::create_directories(dir / "config.json.bad" / "taken");
  auto app = OrvaneApp::create(fakes.seams, no_gpu(cfg));
  ASSERT_TRUE(app->status);
  EXPECT_NE(app->status->find("left as it is"), std::string::npos) << *app->status;
  EXPECT_EQ(ov_core::sys::read_file(cfg).value(), damaged);

  app->config.record_recent_project("/films/night_drive");
  app->save_config();
  EXPECT_EQ(ov_core::sys::read_file(cfg).value(), damaged);
  const fs::path project = dir / "film";
  ASSERT_TRUE(ov_core::ProjectEngine::init(project, "Film", std::nullopt));
  app->config.sign_in_supabase_session("director@example.com", std::nullopt, "token", std::nullopt, true);
  app->open_project_folder(project);
  ASSERT_TRUE(app->project_open()) << app->status.value_or("");
  EXPECT_EQ(app->config.recent_projects.front(), project.string()) << "the run goes on with the values in memory";
  EXPECT_EQ(ov_core::sys::read_file(cfg).value(), damaged);
  ov_app::managers::sign_out(*app);
  EXPECT_EQ(ov_core::sys::read_file(cfg).value(), damaged);
  EXPECT_TRUE(fs::is_directory(dir / "config.json.bad"));
}

TEST(Startup, ClosingWhilePreviewSoundPlaysStopsAndClosesTheOutput) {
  TempDir dir;
  ov_app::ui_test::Driver ui;
  auto fakes = TestSeams::make();
  {
    auto app = OrvaneApp::create(fakes.seams, no_gpu(dir / "config.json"));
    app->preview_sound->play_from(0.0, fakes.clock->now(), 10.0);
    ASSERT_TRUE(app->preview_sound->wait_idle(std::chrono::seconds(20)));
    ASSERT_TRUE(fakes.sound->opened());
    EXPECT_TRUE(fakes.sound->running());
  }
  EXPECT_FALSE(fakes.sound->running());
  EXPECT_FALSE(fakes.sound->opened()) << "the device was let go";
}

TEST(Startup, ScreenFollowsTheSession) {
  TempDir dir;
  ov_app::ui_test::Driver ui({.host_window = false});
  auto fakes = TestSeams::make();
  const fs::path cfg = dir / "config.json";
  std::ofstream(cfg) << kStored;
  auto app = OrvaneApp::create(fakes.seams, no_gpu(cfg));
  ASSERT_TRUE(app->config.session);
  ui.frame([&] { app->ui_frame(); });
  EXPECT_TRUE(ui.find("start screen"));
  EXPECT_FALSE(ui.find("sign-in screen"));
  app->config.session.reset();
  ui.frame([&] { app->ui_frame(); });
  EXPECT_TRUE(ui.find("sign-in screen"));
  EXPECT_FALSE(ui.find("start screen"));
}

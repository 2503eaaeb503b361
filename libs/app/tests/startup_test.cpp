// Start-up: the state built in order, the settings file written at every start, no GPU, a
// folder that can't be written, and the first screen chosen from the state.
#include <fstream>

#include <gtest/gtest.h>

#include "ov/app/app.hpp"
#include "ov/app/test_seams.hpp"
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
  EXPECT_FLOAT_EQ(app->chroma_key.tolerance, 0.35f);
  EXPECT_FLOAT_EQ(app->chroma_key.color[1], 1.0f);
  EXPECT_FLOAT_EQ(app->grade.contrast, 1.0f);
}

TEST(Startup, AStoredSessionIsRenewedAndItsTokensComeFromTheKeyStore) {
  TempDir dir;
  ov_app::ui_test::Driver ui;
  auto fakes = TestSeams::make();
  const fs::path cfg = dir / "Orvane" / "config.json";
  fs::create_directories(cfg.parent_path());
  std::ofstream(cfg) << kStored;
  ASSERT_TRUE(fakes.account_tokens->store("director@example.com/access_token", "tok-a"));
  const auto start = ov_core::Instant{std::chrono::sys_days{std::chrono::year{2026} / 5 / 6}} + std::chrono::hours(7);
  fakes.clock->set_utc(start);

  auto app = OrvaneApp::create(fakes.seams, no_gpu(cfg));
  ASSERT_TRUE(app->config.session);
  EXPECT_EQ(app->config.session->last_opened_at, start);
  EXPECT_EQ(app->config.session->app_version, "0.1.0");
  EXPECT_EQ(app->config.session->access_token, "tok-a");
  EXPECT_EQ(app->token_keeping, ov_app::auth::TokenKeeping::SecretService);
  const std::string written = ov_core::sys::read_file(cfg).value();
  EXPECT_NE(written.find("\"last_opened_at\": \"2026-05-06T07:00:00Z\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"app_version\": \"0.1.0\""), std::string::npos);
  EXPECT_EQ(written.find("tok-a"), std::string::npos);
  EXPECT_NE(written.find("/films/night_drive"), std::string::npos);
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

TEST(Startup, ClosingWhilePreviewAudioPlaysStopsThePlayer) {
  TempDir dir;
  ov_app::ui_test::Driver ui;
  auto fakes = TestSeams::make();
  {
    auto app = OrvaneApp::create(fakes.seams, no_gpu(dir / "config.json"));
    ASSERT_TRUE(app->seams.audio->play(dir / "preview.wav"));
  }
  EXPECT_FALSE(fakes.audio->playing);
  EXPECT_EQ(fakes.audio->stops, 1);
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

// A settings file from an older build that holds the account's tokens in the clear: they move into
// the Secret Service (a stand-in `secret-tool`) off the start-up and the frame loop, with the
// keyring's time limit. A locked keyring holds neither the first frame nor the close; until the
// keyring takes them the tokens stay in the file, whatever else saves it meanwhile, and a
// refusal is said on the status line.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "stand_in_programs.hpp"
#include "ov/app/app.hpp"
#include "ov/app/test_seams.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/ui/test_driver.hpp"

namespace fs = std::filesystem;
using namespace ov_app;
using namespace std::chrono_literals;

namespace {

const char* kClearTokens = R"({
  "session": {
    "email": "director@example.com",
    "user_id": "3f1c2b7e-9a4d-4c1e-8b2a-5d6e7f809a1b",
    "signed_up_at": "2025-01-02T03:04:05Z",
    "last_opened_at": "2025-01-02T03:04:05Z",
    "app_version": "0.0.9",
    "terms_accepted": true,
    "offline_token": "ovoffln_0123456789abcdef0123456789abcdef",
    "access_token": "clear-access",
    "refresh_token": "clear-refresh",
    "share_friction_signals": true,
    "is_live_supabase": true
  },
  "recent_projects": []
})";

using ov_app::testing::read_pids;
using ov_app::testing::reaped;
using ov_app::testing::running;
// A stand-in `secret-tool` that runs `body` (shell).
fs::path secret_tool(const fs::path& dir, const fs::path& pids, const std::string& body) {
  return ov_app::testing::pid_noting_program(dir, "secret-tool", pids, body);
}

struct OldFile {
  ov_testing::TempDir dir;
  ui_test::Driver ui{{.host_window = false}};
  TestSeams fakes = TestSeams::make();
  fs::path cfg = dir / "Orvane" / "config.json";
  fs::path pids = dir / "secret-tool.pids";
  std::unique_ptr<OrvaneApp> app;
  std::function<void()> draw = [this] { app->ui_frame(); };

  OldFile() {
    fs::create_directories(cfg.parent_path());
    std::ofstream(cfg) << kClearTokens;
  }
  // The account's tokens go to the Secret Service through a `secret-tool` that runs `body`.
  void keyring(const std::string& body) {
    ov_providers::keychain::SecretToolOptions o = auth::account_token_options();
    o.program = secret_tool(dir.path(), pids, body).string();
    fakes.seams.account_tokens = std::make_shared<ov_providers::keychain::SecretServiceKeyStore>(o);
  }
  void start(std::chrono::milliseconds keyring_limit = 30s) {
    AppOptions o;
    o.config_path = cfg;
    o.gpu = false;
    o.keyring_read_limit = keyring_limit;
    app = OrvaneApp::create(fakes.seams, o);
  }
  std::string file() const { return ov_core::sys::read_file(cfg).value_or(""); }
  bool file_holds_tokens() const {
    const std::string f = file();
    return f.find("\"clear-access\"") != std::string::npos && f.find("\"clear-refresh\"") != std::string::npos;
  }
  // Draws frames until `done` (a guard against a hang, not a speed bound: 20 s).
  bool frames_until(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      ui.frames(1, draw);
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

}  // namespace

// The login keyring is locked (every secret-tool run waits for the unlock prompt): start-up and
// the first frames don't wait for it, the file keeps the tokens, and closing stops the write.
TEST(StartupTokens, ALockedKeyringHoldsNeitherTheFirstFrameNorTheClose) {
  OldFile f;
  f.keyring("exec sleep 10");
  f.start();
  f.ui.frames(2, f.draw);
  for (int i = 0; i < 500 && read_pids(f.pids).empty(); ++i) std::this_thread::sleep_for(10ms);
  const auto runs = read_pids(f.pids);
  ASSERT_EQ(runs.size(), 1u) << "the move asked the keyring once";
  EXPECT_TRUE(running(runs[0])) << "the frames came only after the keyring answered";
  EXPECT_TRUE(f.ui.find("start screen"));
  EXPECT_TRUE(f.file_holds_tokens()) << f.file();
  EXPECT_NE(f.file().find("\"app_version\": \"0.1.0\""), std::string::npos) << "the start's save still ran";
  const auto began = std::chrono::steady_clock::now();
  f.app.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_TRUE(reaped(runs[0]));
  EXPECT_TRUE(f.file_holds_tokens()) << "nothing was lost";
}

// The keyring refuses or never answers within its limit: the status line says so, and the
// tokens stay in the file, also through later saves. It takes them: they leave the file.
TEST(StartupTokens, TheTokensLeaveTheFileOnlyOnceTheKeyringTookThem) {
  struct Case {
    const char* what;
    std::string secret_tool;  // its shell body
    std::chrono::milliseconds limit;
    const char* error;  // in the status line; none: taken
  };
  const Case cases[] = {
      {"refused", "cat > /dev/null; echo 'Cannot create an item in a locked collection' >&2; exit 1", 30s,
       "Cannot create an item in a locked collection"},
      {"no answer within the limit", "exec sleep 10", 300ms, "no answer within"},
      {"taken", "cat > /dev/null; exit 0", 30s, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OldFile f;
    f.keyring(c.secret_tool);
    f.start(c.limit);
    ASSERT_TRUE(f.app->config.session);
    EXPECT_EQ(f.app->config.session->access_token, "clear-access") << "the session in memory keeps them";
    if (c.error) {
      ASSERT_TRUE(f.frames_until([&] { return f.app->status.has_value(); }));
      const std::string status = *f.app->status;
      EXPECT_EQ(status.rfind(auth::kTokensNotMovedNotice, 0), 0u) << status;
      EXPECT_NE(status.find(c.error), std::string::npos) << status;
      EXPECT_TRUE(f.file_holds_tokens()) << f.file();
      // Another save (a project opened, the share choice changed...) keeps them too.
      f.app->config.record_recent_project("/films/night_drive");
      f.app->save_config();
      EXPECT_TRUE(f.file_holds_tokens()) << f.file();
      EXPECT_NE(f.file().find("/films/night_drive"), std::string::npos);
    } else {
      ASSERT_TRUE(f.frames_until([&] { return !f.file_holds_tokens(); })) << f.file();
      EXPECT_FALSE(f.app->status);
      EXPECT_EQ(f.file().find("clear-"), std::string::npos) << f.file();
      EXPECT_NE(f.file().find("\"access_token\": null"), std::string::npos) << f.file();
      // access and refresh token: one store each.
      EXPECT_EQ(read_pids(f.pids).size(), 2u);
    }
  }
}

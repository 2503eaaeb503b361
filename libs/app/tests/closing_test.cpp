// Closing the program never waits on outside things: a share-choice update whose curl hangs (with
// another queued behind it), the bin's import dialog or a start-screen or Save Package dialog left
// open, a keyring read waiting for its owner. Each close ends well within a second; the children
// it started are killed and reaped, and what was still queued is dropped. A worker thread the
// system refuses is reported, never fatal.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "panel_fixture.hpp"
#include "stand_in_programs.hpp"
#include "ov/app/account_tokens.hpp"
#include "ov/app/bin_view.hpp"
#include "ov/app/managers.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/testing/held_clone.hpp"

namespace fs = std::filesystem;
using namespace ov_app;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Closing is one call; a generous bound still far below what any of these would wait (30 s).
constexpr auto kCloseLimit = 1s;

using ov_app::testing::read_pids;
using ov_app::testing::reaped;
using ov_app::testing::wait_for_runs;
// A stand-in that hangs like a service or a dialog that never answers.
fs::path hanging_program(const fs::path& dir, const std::string& name, const fs::path& pids) {
  return ov_app::testing::pid_noting_program(dir, name, pids);
}

template <class F>
SteadyClock::duration timed(F&& f) {
  const auto began = SteadyClock::now();
  f();
  return SteadyClock::now() - began;
}

const char* kLiveAccount = R"({"session":{"email":"director@example.com",
  "user_id":"3f1c2b7e-9a4d-4c1e-8b2a-5d6e7f809a1b",
  "signed_up_at":"2025-01-02T03:04:05Z","last_opened_at":"2025-01-02T03:04:05Z",
  "app_version":"0.1.0","terms_accepted":true,"offline_token":"ovoffln_0123456789abcdef0123456789abcdef",
  "access_token":null,"refresh_token":null,"share_friction_signals":true,"is_live_supabase":true},
  "recent_projects":[]})";

struct LiveAccount {
  ov_testing::TempDir dir;
  ui_test::Driver ui{{.host_window = false}};
  TestSeams fakes = TestSeams::make();
  std::unique_ptr<OrvaneApp> app;

  explicit LiveAccount(std::shared_ptr<ov_providers::keychain::KeyStore> tokens = nullptr,
                       std::chrono::milliseconds read_limit = managers::kKeyringReadLimit) {
    std::ofstream(dir / "config.json") << kLiveAccount;
    if (tokens) fakes.seams.account_tokens = fakes.seams.provider_keys = tokens;
    EXPECT_TRUE(fakes.seams.account_tokens->store("director@example.com/access_token", "access-1"));
    AppOptions o;
    o.config_path = dir / "config.json";
    o.gpu = false;
    o.keyring_read_limit = read_limit;
    app = OrvaneApp::create(fakes.seams, o);
    app->manager_window = kManagerAccount;
  }
};

}  // namespace

// Two share changes queued while the account service hangs: closing kills the running curl and
// drops the queued update instead of sending it.
TEST(Closing, AHangingProfileUpdateAndOneQueuedBehindItDoNotHoldTheClose) {
  LiveAccount a;
  const fs::path pids = a.dir / "curl.pids";
  const fs::path curl = hanging_program(a.dir.path(), "curl", pids);
  a.app->seams.account_backend = [curl] {
    auth::AccountBackend b{"http://127.0.0.1:9", "publishable-key", {}};
    b.curl.program = curl;
    return b;
  };
  managers::set_share_choice(*a.app, false);
  managers::set_share_choice(*a.app, true);
  ASSERT_TRUE(wait_for_runs(pids, 1)) << "the first update reached curl";
  const auto took = timed([&] { a.app.reset(); });
  EXPECT_LT(took, kCloseLimit);
  const auto runs = read_pids(pids);
  ASSERT_EQ(runs.size(), 1u) << "the queued update was dropped, not sent";
  EXPECT_TRUE(reaped(runs[0]));
}

// The import dialog is open (its chooser never answers): closing closes it.
TEST(Closing, AnOpenImportDialogDoesNotHoldTheClose) {
  ov_app::testing::PanelWorkspace w;
  const fs::path pids = w.dir / "yad.pids";
  const fs::path yad = hanging_program(w.dir.path(), "yad", pids);
  w.app->seams.file_dialogs = std::make_shared<YadFileDialogs>(std::make_shared<SystemLauncher>(), yad.string());
  w.app->lower_view = kLowerBin;
  auto d = w.drawer();
  w.ui.frames(2, d);
  w.ui.click(bin_view::kImportButton, d);
  ASSERT_TRUE(w.app->bin.import_dialog);
  ASSERT_TRUE(wait_for_runs(pids, 1)) << "the dialog is showing";
  w.ui.frames(2, d);  // frames go on meanwhile
  EXPECT_FALSE(w.app->bin.import_dialog->finished());
  const auto took = timed([&] { w.app.reset(); });
  EXPECT_LT(took, kCloseLimit);
  EXPECT_TRUE(reaped(read_pids(pids).at(0)));
}

// A bin import is copying (its clone never ends by itself): closing stops the copy, reaps the
// cloning program and leaves no part of the copy in the project.
TEST(Closing, AnImportCopyingDoesNotHoldTheClose) {
  ov_testing::TempDir scratch;
  ov_testing::HeldClone clone(scratch / "clone");
  ov_app::testing::PanelWorkspace w(ov_app::testing::PanelWorkspace::Gpu::Off,
                                    [&](ov_app::AppOptions& o) { o.import_clone_program = clone.program(); });
  w.app->lower_view = kLowerBin;
  auto d = w.drawer();
  w.ui.frames(2, d);
  ASSERT_TRUE(w.choose_bin_import(w.make_file("take.mov"), d));
  w.ui.frames(1, d);
  auto pid = clone.wait_started();
  ASSERT_TRUE(pid.has_value());
  const auto took = timed([&] { w.app.reset(); });
  EXPECT_LT(took, kCloseLimit);
  EXPECT_TRUE(reaped(*pid));
  EXPECT_FALSE(clone.done());
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(w.root / "media" / "imports", ec) || !fs::exists(w.root / "media" / "imports"));
}

// The start screen's dialogs and Save Package's (their chooser never answers): closing closes
// the one showing.
TEST(Closing, AnOpenStartScreenOrSavePackageDialogDoesNotHoldTheClose) {
  struct Case {
    const char* button;
    bool in_project;
  };
  for (const Case& c : {Case{"Create Project Folder", false}, Case{"Open Existing Project", false},
                        Case{"Open Package", false}, Case{"Save Package (.ov.zip)", true}}) {
    SCOPED_TRACE(c.button);
    ov_app::testing::PanelWorkspace w;
    const fs::path pids = w.dir / "yad.pids";
    const fs::path yad = hanging_program(w.dir.path(), "yad", pids);
    w.app->seams.file_dialogs = std::make_shared<YadFileDialogs>(std::make_shared<SystemLauncher>(), yad.string());
    if (!c.in_project) w.app->close_project();
    auto d = w.drawer();
    w.ui.frames(2, d);
    if (c.in_project) w.ui.click("Project menu", d);
    const auto click = timed([&] { w.ui.click(c.button, d); });
    ASSERT_LT(click, kCloseLimit) << "the click waited for the dialog";
    ASSERT_TRUE(wait_for_runs(pids, 1)) << "the dialog is showing";
    w.ui.frames(2, d);  // frames go on meanwhile
    ASSERT_TRUE(w.app->file_dialog_open());
    const auto took = timed([&] { w.app.reset(); });
    EXPECT_LT(took, kCloseLimit);
    EXPECT_TRUE(reaped(read_pids(pids).at(0)));
  }
}

// A keyring read waiting for its owner (the Account page's update and the Providers page's
// checks at once): closing stops both.
TEST(Closing, KeyringReadsWaitingForTheirOwnerDoNotHoldTheClose) {
  auto locked = std::make_shared<HangingKeyStore>(30s);
  LiveAccount a(locked);
  a.app->seams.account_backend = [] { return auth::AccountBackend{"http://127.0.0.1:9", "k", {}}; };
  managers::set_share_choice(*a.app, false);
  auto& status = a.app->provider_key_status;
  for (const auto* pack : a.app->providers->list_packs())
    if (pack->kind != ov_provider_spec::ProviderKind::LocalServer) (void)status.configured(*a.app->providers, pack->id);
  for (int i = 0; i < 1000 && locked->waiting() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(locked->waiting(), 2) << "one token read and one key check wait for the keyring";
  const auto took = timed([&] { a.app.reset(); });
  EXPECT_LT(took, kCloseLimit);
  EXPECT_EQ(locked->waiting(), 0);
}

// The system refuses a new thread: the share change and the key check say so on the status line
// and the program goes on.
TEST(Closing, AThreadThatCannotBeStartedIsReportedNotFatal) {
  LiveAccount a;
  const WorkerThreads::Starter refuse = [](WorkerThreads::Body) -> std::jthread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  a.app->profile_sync = std::make_unique<managers::ProfileSync>(
      [](const std::string&, const std::string&, bool, std::stop_token) -> std::expected<void, std::string> {
        return {};
      },
      nullptr, nullptr, refuse);
  managers::set_share_choice(*a.app, false);
  ASSERT_TRUE(a.app->status);
  EXPECT_EQ(a.app->status->rfind("Could not start the profile update worker: ", 0), 0u) << *a.app->status;
  EXPECT_FALSE(a.app->config.session->share_friction_signals) << "the choice itself is kept and saved";

  managers::ProviderKeyStatus keys(1s, nullptr, refuse);
  ov_providers::keychain::MemoryKeyStore store;
  ov_providers::ProviderManager providers(std::nullopt, store);
  EXPECT_EQ(keys.configured(providers, "fal"), managers::ProviderKeyStatus::Known::Unreadable);
  const auto failure = keys.take_failure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->rfind("Could not start the keyring worker: ", 0), 0u) << *failure;
}

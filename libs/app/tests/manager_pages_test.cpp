// The Plugins and Workflow Packs pages against a registry built from temporary folders, and the
// Account page's share choice and Sign Out.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "account_env.hpp"
#include "ov/app/account_tokens.hpp"
#include "ov/app/app.hpp"
#include "ov/app/managers.hpp"
#include "ov/app/test_seams.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/ui/test_driver.hpp"

namespace fs = std::filesystem;
using namespace ov_app;
using ov_plugins::PackKind;
using ov_plugins::PluginRegistry;

namespace {

// Binary mode keeps the line ends as given. The stream is a temporary that closes at the end of
// its statement, so the file is complete when this returns.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each tool in the test packs gets this same text as its shader file; main does nothing.
const std::string kShader =
    "@group(0) @binding(0) var src_tex: texture_2d<f32>;\n"
    "@group(0) @binding(1) var dst_tex: texture_storage_2d<rgba16float, write>;\n"
    "@group(0) @binding(2) var<uniform> u: PluginUniforms;\n"
    "@compute @workgroup_size(8, 8, 1)\nfn main() {}\n";

// A workflow pack with shader tools `<id>.t1`, `<id>.t2`, ...
void write_pack(const fs::path& folder, const std::string& id, const std::string& version, int tools) {
  std::string tool_json;
  // Numbering starts at 1: two tools for pack.b give pack.b.t1 and pack.b.t2, named Tool 1 and
  // Tool 2.
  for (int i = 1; i <= tools; ++i) {
    const std::string t = id + ".t" + std::to_string(i);
    // The comma goes before each tool but the first, since JSON allows none after the last.
    if (!tool_json.empty()) tool_json += ",";
    tool_json += R"({"id":")" + t + R"(","name":"Tool )" + std::to_string(i) +
                 R"(","description":"d","kind":"gpu_shader","shader_file":"shaders/)" + t + R"(.wgsl"})";
    // The file has to sit where the manifest's shader_file points, relative to the pack's folder.
    write(folder / "shaders" / (t + ".wgsl"), kShader);
  }
  // The two recipes are only named here and their files are not written; the pack can still be
  // installed without them.
  write(folder / "pack.json", R"({"id":")" + id + R"(","name":")" + id + R"( pack","description":"about","author":"T",)"
                                  R"("version":")" + version + R"(","pack_api":1,"kind":"workflow_pack","category":"audio_post",)"
                                  R"("tools":[)" + tool_json + R"(],"recipes":[{"id":"r1","title":"R","file":"r1.md"},)"
                                  R"({"id":"r2","title":"R2","file":"r2.md"}]})");
}

// The source goes in as raw JSON, so the caller passes either a path with its own quotes or the
// bare word null.
std::string entry(const std::string& id, const std::string& latest, const std::string& source) {
  return R"({"id":")" + id + R"(","name":")" + id + R"( name","description":"d","kind":"workflow_pack",)"
         R"("category":"looks","latest_version":")" + latest + R"(","min_pack_api":1,"changelog":"notes",)"
         R"("source_path":)" + source + "}";
}

// One pack for each state a card can show: pack.b can be installed, pack.c is listed without a
// source, and pack.d is present in an older version than the catalog's. The members' order
// matters: root is taken from tmp, and the registry is destroyed before the folder it reads from.
struct Packs {
  ov_testing::TempDir tmp;
  // The canonical form resolves symbolic links, so the paths built from it are the real ones; it
  // needs the folder to exist already.
  fs::path root = fs::canonical(tmp.path());
  // Empty until the constructor's body has written the folders and the catalog that the registry
  // is built from.
  std::optional<PluginRegistry> registry;
  Packs() {
    write_pack(root / "src" / "b", "pack.b", "1.0.0", 2);
    write_pack(root / "dev" / "pack.d", "pack.d", "1.0.0", 1);
    // The source path is relative to the catalog's own folder: "../src/b" from packs leads to
    // src/b under the root. For pack.d the catalog says 2.0.0 against the folder's 1.0.0, which
    // makes it an update.
    write(root / "packs" / "catalog.json",
          R"({"schema_version":1,"updated_at":"today","packs":[)" + entry("pack.b", "1.0.0", R"("../src/b")") + "," +
              entry("pack.c", "1.0.0", "null") + "," + entry("pack.d", "2.0.0", "null") + "]}");
    registry.emplace(PluginRegistry::with_pack_sources(std::nullopt, root / "installed", {root / "dev"},
                                                       root / "packs" / "catalog.json"));
  }
};

}  // namespace

TEST(PacksPage, CatalogInstallThenTheSecondToolsAddToTimeline) {
  ui_test::Driver ui;
  Packs p;
  ManagerResults r;
  auto draw = [&] {
    // Cleared before each draw, so a click is reported by the frame that saw it and not repeated
    // by the ones after. The page only reports; installing is left to the caller.
    r = {};
    managers::draw_packs_page(*p.registry, PackKind::WorkflowPack, r);
    return r.install_pack_id.value_or("");
  };
  ui.frame(draw);
  // pack.c has no local source: no button; pack.d is a development pack with an update.
  EXPECT_EQ(ui.recorded().count("Install"), 1u);
  EXPECT_EQ(ui.recorded().count("Coming Soon"), 1u);
  EXPECT_EQ(ui.recorded().count("Update Now"), 1u);
  EXPECT_EQ(ui.recorded().count("+ Add to Timeline"), 1u);  // pack.d's one tool

  auto clicked = ui.click("Install", draw);
  EXPECT_EQ(clicked, "pack.b");  // the frames' texts joined: only the release frame has one
  // What the frame loop does with it.
  auto installed = p.registry->install_or_update_pack("pack.b");
  ASSERT_TRUE(installed) << installed.error().display();

  auto add = [&] {
    r = {};
    managers::draw_packs_page(*p.registry, PackKind::WorkflowPack, r);
    return r.add_plugin ? r.add_plugin->plugin_id + "|" + r.add_plugin->plugin_name : std::string();
  };
  ui.frame(add);
  EXPECT_EQ(ui.recorded().count("Install"), 0u);
  ASSERT_EQ(ui.recorded().count("+ Add to Timeline"), 3u);  // pack.b's two tools, then pack.d's
  // The index counts from zero over the whole page: 0 is pack.b.t1, 1 is pack.b.t2 and 2 is
  // pack.d's tool.
  auto got = ui.click("+ Add to Timeline", add, 1);
  EXPECT_EQ(got, "pack.b.t2|Tool 2");

  auto update = [&] {
    r = {};
    managers::draw_packs_page(*p.registry, PackKind::WorkflowPack, r);
    return r.install_pack_id.value_or("");
  };
  ui.frame(update);
  EXPECT_EQ(ui.click("Update Now", update), "pack.d");

  // The Plugins page of the same registry: the built-in looks pack, no workflow packs.
  ManagerResults pr;
  ui.frame([&] { managers::draw_packs_page(*p.registry, PackKind::Plugin, pr); });
  EXPECT_EQ(ui.recorded().count("Install"), 0u);
  auto reload = [&] {
    pr = {};
    managers::draw_packs_page(*p.registry, PackKind::Plugin, pr);
    return pr.reload_packs;
  };
  // The click spans several frames and gives one result for each; it is enough that one of them
  // asked for the reload.
  EXPECT_TRUE(ui_test::any(ui.click("↻ Reload Plugins", reload)));
}

TEST(PacksPage, Details) {
  ov_plugins::workflow_pack::LoadedWorkflowPack pack;
  // A pack with neither recipes nor models gives an empty text, without a stray separator.
  EXPECT_EQ(managers::pack_details(pack), "");
  // Blank recipes will do, because the text uses only their number.
  pack.manifest.recipes.resize(2);
  EXPECT_EQ(managers::pack_details(pack), "2 starter recipe(s)");
  pack.manifest.local_models.push_back({.id = "m", .display_name = "Whisper", .approx_size_mb = 150});
  pack.manifest.local_models.push_back({.id = "n", .display_name = "SAM", .approx_size_mb = 90});
  EXPECT_EQ(managers::pack_details(pack), "2 starter recipe(s)  ·  Local model: Whisper (~150 MB), SAM (~90 MB)");
  EXPECT_EQ(managers::category_name(ov_plugins::workflow_pack::PackCategory::CompositingVfx), "Compositing & VFX");
}

namespace {

// An app started from a config file that already holds a session, with its tokens in the key
// store. The app is declared last, so it is destroyed before the fakes and the folder it uses.
struct SignedIn {
  ov_testing::TempDir dir;
  TestSeams fakes = TestSeams::make();
  std::unique_ptr<OrvaneApp> app;
  explicit SignedIn(bool live, std::shared_ptr<ov_providers::keychain::KeyStore> token_store = nullptr,
                    std::chrono::milliseconds read_limit = managers::kKeyringReadLimit) {
    // Swapped before the tokens are stored and the app is created, so both work on the same store.
    // After a swap, fakes.account_tokens no longer names the store in use.
    if (token_store) fakes.seams.account_tokens = token_store;
    // Written before the app is created, which takes its session from here. The file's tokens are
    // null; the real ones go to the key store below.
    write(dir / "config.json",
          std::string(R"({"session":{"email":"director@example.com","user_id":"3f1c2b7e-9a4d-4c1e-8b2a-5d6e7f809a1b",)"
                      R"("signed_up_at":"2025-01-02T03:04:05Z","last_opened_at":"2025-01-02T03:04:05Z",)"
                      R"("app_version":"0.0.9","terms_accepted":true,)"
                      R"("offline_token":"ovoffln_0123456789abcdef0123456789abcdef","access_token":null,)"
                      R"("refresh_token":null,"share_friction_signals":true,"is_live_supabase":)") +
              (live ? "true" : "false") + R"(},"recent_projects":[]})");
    auth::AccountSession tokens;
    tokens.email = "director@example.com";
    tokens.access_token = "stand-in-access-token";
    tokens.refresh_token = "stand-in-refresh-token";
    auth::keep_session_tokens(*fakes.seams.account_tokens, tokens);
    AppOptions o;
    o.config_path = dir / "config.json";
    o.gpu = false;
    o.keyring_read_limit = read_limit;
    app = OrvaneApp::create(fakes.seams, o);
    // The Account window starts open, which gives Sign Out a window to close.
    app->manager_window = kManagerAccount;
  }
  // Reads the file anew at each call and looks for the spacing the app saves with. The
  // constructor's own text has no space after the colon, so this is false until the app has
  // written the file.
  bool file_shares() const {
    return ov_core::sys::read_file(dir / "config.json").value().find("\"share_friction_signals\": true") !=
           std::string::npos;
  }
};

}  // namespace

TEST(AccountPage, TogglingShareTwiceSendsTwoOrderedUpdates) {
  test::AccountEnv env;
  ui_test::Driver ui;
  SignedIn s(true);
  EXPECT_FALSE(s.app->config.session->access_token) << "read when an update needs it, not at start-up";
  // Set before the first click, so the updates go to the test's service. The lambda refers to env,
  // which is declared before the app and therefore outlives it.
  s.app->seams.account_backend = [&env] { return env.backend(); };
  auto draw = [&] { managers::draw_account_page(*s.app); };
  ui.frame(draw);
  ui.click("Share", draw);
  EXPECT_FALSE(s.file_shares());
  ui.click("Share", draw);
  EXPECT_TRUE(s.file_shares());
  // The updates leave on another thread; the service's list is complete only once that is idle.
  s.app->profile_sync->wait_idle();
  auto updates = env.service.profile_updates();
  ASSERT_EQ(updates.size(), 2u);
  // Order counts as well as number: were the two swapped, the service would end on false while the
  // file says true.
  EXPECT_FALSE(updates[0]["share_friction_signals"].get<bool>());
  EXPECT_TRUE(updates[1]["share_friction_signals"].get<bool>());
  EXPECT_TRUE(updates[0].contains("terms_accepted_at"));
  EXPECT_FALSE(s.app->profile_sync->take_failure());
}

// The token is read when the share change needs it, off the frame: while the keyring waits for
// its owner the window goes on; a keyring that does not answer in time is said on the status
// line; once unlocked, the next change is sent with the stored token.
TEST(AccountPage, ALockedKeyringDelaysOnlyTheUpdateAndIsSaid) {
  test::AccountEnv env;
  ui_test::Driver ui;
  auto locked = std::make_shared<HangingKeyStore>();
  // The limit has to be long enough for the frames drawn during the wait below, and short enough
  // for the read to give up within the test.
  SignedIn s(true, locked, std::chrono::milliseconds(1500));
  s.app->seams.account_backend = [&env] { return env.backend(); };
  EXPECT_EQ(locked->reads(), 0) << "nothing read at start-up";
  auto draw = [&] { managers::draw_account_page(*s.app); };
  ui.frame(draw);
  ui.click("Share", draw);
  EXPECT_FALSE(s.file_shares()) << "the choice is saved at once";
  // The read starts on a worker, so the test polls for it, a millisecond at a time and at most
  // 1000 times.
  for (int i = 0; i < 1000 && locked->waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(locked->waiting(), 1);
  ui.frames(3, [&] { s.app->ui_frame(); });
  EXPECT_EQ(locked->waiting(), 1) << "the frames were drawn while the read waits";
  s.app->profile_sync->wait_idle();
  // The failure is kept by the profile sync until a frame of the app moves it to the status line.
  ui.frame([&] { s.app->ui_frame(); });
  EXPECT_EQ(s.app->status,
            "Profile update failed: the keyring could not be read: no answer within the limit (is it locked?)");
  EXPECT_TRUE(env.service.profile_updates().empty());

  locked->release();
  ui.frame(draw);
  // This flips the choice back to true. The update that failed is not sent again, so the service
  // sees one update and it carries the newest choice.
  ui.click("Share", draw);
  s.app->profile_sync->wait_idle();
  auto updates = env.service.profile_updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_TRUE(updates[0]["share_friction_signals"].get<bool>());
  EXPECT_FALSE(s.app->profile_sync->take_failure());
}

TEST(AccountPage, AFailedUpdateIsShownAndALocalAccountChangesOnlyTheFile) {
  ui_test::Driver ui;
  {
    SignedIn s(true);
    s.app->profile_sync = std::make_unique<managers::ProfileSync>(
        [](const std::string&, const std::string&, bool, std::stop_token) -> std::expected<void, std::string> {
          return std::unexpected(std::string("HTTP 500"));
        },
        [](const std::string&, std::stop_token) -> ov_providers::keychain::LookupResult {
          return std::optional<std::string>("a-token");
        });
    auto draw = [&] { managers::draw_account_page(*s.app); };
    ui.frame(draw);
    ui.click("Share", draw);
    s.app->profile_sync->wait_idle();
    ui.frame([&] { s.app->ui_frame(); });
    EXPECT_EQ(s.app->status, "Profile update failed: HTTP 500");
  }
  SignedIn local(false);
  auto draw = [&] { managers::draw_account_page(*local.app); };
  ui.frame(draw);
  ui.click("Share", draw);
  EXPECT_FALSE(local.file_shares());
  // A local account's click saves the file without even creating the profile sync.
  EXPECT_FALSE(local.app->profile_sync);  // nothing sent
}

TEST(AccountPage, SignOutShowsTheSignInScreenAndLeavesNoTokenStored) {
  ui_test::Driver ui;
  SignedIn s(true);
  // Shows the token was stored to begin with, so its absence later is the sign-out's doing.
  ASSERT_TRUE(s.fakes.account_tokens->find("director@example.com/access_token"));
  // Leftovers of an earlier sign-in; they must go too, or the sign-in screen would open with an
  // old code and address.
  s.app->sign_in_code = "123456";
  s.app->code_sent_to = "director@example.com";
  auto draw = [&] { managers::draw_account_page(*s.app); };
  ui.frame(draw);
  // Only the length is checked: ten characters of date, five of time, UTC, and two spaces make 20.
  EXPECT_EQ(managers::last_opened_text(s.app->config.session->last_opened_at).size(), 20u);
  ui.click("Sign Out", draw);
  // The tokens leave the key store on a worker thread.
  for (int i = 0; i < 2000 && (s.app->workers.reap_finished(), s.app->workers.count() > 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(s.app->config.session);
  EXPECT_EQ(s.app->manager_window, kManagerNone);
  EXPECT_TRUE(s.app->sign_in_code.empty());
  EXPECT_FALSE(s.app->code_sent_to);
  // Nothing of the account is left in the key store.
  auth::AccountSession probe;
  // Only the email is filled in, as the stored entries are named after it; a token still in the
  // store would be restored into the probe.
  probe.email = "director@example.com";
  EXPECT_EQ(auth::restore_session_tokens(*s.fakes.account_tokens, probe), auth::TokenKeeping::NoTokens);
  EXPECT_FALSE(probe.access_token);
  EXPECT_FALSE(probe.refresh_token);
  EXPECT_NE(ov_core::sys::read_file(s.dir / "config.json").value().find("\"session\": null"), std::string::npos);
  // The next frame is the sign-in screen.
  ui_test::Driver win({.host_window = false});
  win.frame([&] { s.app->ui_frame(); });
  EXPECT_TRUE(win.find("sign-in screen"));
}

TEST(AccountPage, LastOpenedFormat) {
  // The 59 seconds are cut off, not rounded: the text stays at 09:05.
  auto t = *ov_core::parse_rfc3339("2026-03-01T09:05:59Z");
  EXPECT_EQ(managers::last_opened_text(t), "2026-03-01 09:05 UTC");
}

// Writes to the keyring from the desktop program: the Providers page's Save and Remove, and the
// account's tokens at sign-in and sign-out. A locked keyring makes every write wait for its
// owner to answer the unlock prompt: the frames go on meanwhile, and what the write came to
// (done, or why not) is shown. The Providers page reads the keyring again after each change and
// whenever it is opened, so keys changed elsewhere show; its list fills its window.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "account_env.hpp"
#include "ov/app/account_tokens.hpp"
#include "ov/app/app.hpp"
#include "ov/app/managers.hpp"
#include "ov/app/test_seams.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/ui/test_driver.hpp"

namespace ov_app::test {
namespace {

using namespace std::chrono_literals;
using ov_providers::ProviderManager;
using ov_providers::keychain::KeyStore;
using ov_providers::keychain::LookupResult;
using ov_providers::keychain::MemoryKeyStore;

// A keyring whose reads answer at once and whose writes wait until release(), as secret-tool
// waits for the unlock prompt: store() and erase() block (10 s at most, so a caller that waits
// on the frame loop shows up as a failure, not a hang), the careful writes until their stop
// request or limit. gave_up() counts the writes that waited out their limit: a write that held
// the frame loop until it gave up. `erase_error`: what every removal says instead of removing.
class LockedForWrites final : public KeyStore {
 public:
  std::optional<std::string> find(std::string_view account) override { return items.find(account); }
  std::expected<void, std::string> store(std::string_view account, std::string_view secret) override {
    if (auto waited = wait({}, 10s); !waited) return std::unexpected(waited.error());
    return items.store(account, secret);
  }
  std::expected<void, std::string> erase(std::string_view account) override {
    if (auto waited = wait({}, 10s); !waited) return std::unexpected(waited.error());
    if (erase_error) return std::unexpected(*erase_error);
    return items.erase(account);
  }
  std::expected<void, std::string> store_within(std::string_view account, std::string_view secret,
                                                std::stop_token stop, std::chrono::milliseconds limit) override {
    if (auto waited = wait(stop, limit); !waited) return std::unexpected(waited.error());
    return items.store(account, secret);
  }
  std::expected<void, std::string> erase_within(std::string_view account, std::stop_token stop,
                                                std::chrono::milliseconds limit) override {
    if (auto waited = wait(stop, limit); !waited) return std::unexpected(waited.error());
    if (erase_error) return std::unexpected(*erase_error);
    return items.erase(account);
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  int waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  int gave_up() const {
    std::lock_guard lock(mutex_);
    return gave_up_;
  }

  MemoryKeyStore items;
  std::optional<std::string> erase_error;

 private:
  std::expected<void, std::string> wait(std::stop_token stop, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    const bool unlocked = cv_.wait_for(lock, stop, limit, [this] { return released_; });
    --waiting_;
    if (unlocked) return {};
    if (!stop.stop_requested()) ++gave_up_;
    return std::unexpected(std::string(stop.stop_requested() ? "stopped" : "the keyring stayed locked"));
  }

  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  bool released_ = false;
  int waiting_ = 0;
  int gave_up_ = 0;
};

// Draws frames until `ready` (bounded: readiness, not speed).
template <class Draw, class Ready>
bool frames_until(ui_test::Driver& ui, Draw&& draw, Ready&& ready) {
  for (int i = 0; i < 2000; ++i) {
    if (ready()) return true;
    ui.frame(draw);
    std::this_thread::sleep_for(5ms);
  }
  return ready();
}

struct Page {
  ProviderManager providers;
  std::map<std::string, std::string> inputs;
  managers::ProviderKeyStatus key_status{30s};
  managers::LiveModelRefresh live_models;
  std::optional<std::string> status;

  explicit Page(KeyStore& keys) : providers(std::nullopt, keys) {}
  void draw() {
    managers::draw_providers_page(managers::ProvidersPage{providers, inputs, key_status, live_models, status, {}});
  }
  std::string name(std::string_view id) const { return providers.get_pack(id)->display_name; }
};

// The position of a provider among the cards with a key row.
size_t key_row_of(const ProviderManager& providers, std::string_view id) {
  size_t n = 0;
  for (const auto* p : providers.list_packs()) {
    if (p->id == id) return n;
    if (p->kind != ov_provider_spec::ProviderKind::LocalServer) ++n;
  }
  throw std::runtime_error("no pack");
}

}  // namespace

// A Remove the keyring refuses leaves the key where it was: the card says why and still shows
// the key as stored (read again), and so does the status line.
TEST(ProviderKeyWrites, ARefusedRemoveIsShownAndTheKeyStillShowsAsStored) {
  LockedForWrites keys;
  keys.release();
  keys.erase_error = "The key was not removed: the keyring said no";
  ASSERT_TRUE(keys.items.store("fal", "fal-key"));
  Page page(keys);
  ui_test::Driver ui;
  auto draw = [&] { page.draw(); };
  ui.frame(draw);
  page.key_status.wait_idle();
  ui.frame(draw);
  ASSERT_EQ(ui.recorded().count("provider connected"), 1u);
  EXPECT_EQ(ui.recorded().count("provider key error"), 0u);

  ui.click("Remove", draw);
  page.key_status.wait_idle();
  ui.frame(draw);
  ui.frame(draw);
  EXPECT_EQ(page.status, "Keyring error: The key was not removed: the keyring said no");
  EXPECT_EQ(ui.recorded().count("provider connected"), 1u);
  ASSERT_EQ(ui.recorded().count("provider key error"), 1u);
  EXPECT_EQ(keys.items.find("fal"), "fal-key");

  // The next Remove that works clears the card's error.
  keys.erase_error.reset();
  ui.click("Remove", draw);
  page.key_status.wait_idle();
  ui.frame(draw);
  ui.frame(draw);
  EXPECT_EQ(page.status, "Removed " + page.name("fal") + " key from the system keyring");
  EXPECT_EQ(ui.recorded().count("provider connected"), 0u);
  EXPECT_EQ(ui.recorded().count("provider key error"), 0u);
}

// Save and Remove with a locked keyring: the frames go on while the write waits, the card says
// what is going on, and once the owner unlocks, the result shows.
TEST(ProviderKeyWrites, SaveAndRemoveWithALockedKeyringNeverHoldTheFrames) {
  LockedForWrites keys;
  Page page(keys);
  ui_test::Driver ui;
  auto draw = [&] { page.draw(); };
  ui.frame(draw);
  page.key_status.wait_idle();
  const size_t fal = key_row_of(page.providers, "fal");
  ui.click("API key", draw, fal);
  ui.type("fal-typed-key", draw);
  ui.click("Save Key", draw, fal);
  ASSERT_TRUE(frames_until(ui, draw, [&] { return keys.waiting() == 1; }))
      << "the save should wait on its own thread while frames are drawn";
  ui.frames(3, draw);
  EXPECT_EQ(keys.waiting(), 1);
  EXPECT_EQ(ui.recorded().count("provider saving"), 1u);
  EXPECT_FALSE(page.status);
  EXPECT_EQ(page.inputs["fal"], "fal-typed-key");  // kept until the keyring took it

  keys.release();
  page.key_status.wait_idle();
  ui.frame(draw);
  ui.frame(draw);
  EXPECT_EQ(page.status, "Saved " + page.name("fal") + " key to the system keyring");
  EXPECT_EQ(keys.items.find("fal"), "fal-typed-key");
  EXPECT_TRUE(page.inputs["fal"].empty());
  EXPECT_EQ(ui.recorded().count("provider connected"), 1u);
  EXPECT_EQ(keys.gave_up(), 0) << "a write held its caller until it gave up";
}

TEST(ProviderKeyWrites, RemoveWithALockedKeyringNeverHoldsTheFrames) {
  LockedForWrites keys;
  ASSERT_TRUE(keys.items.store("sunra", "sunra-key"));
  Page page(keys);
  ui_test::Driver ui;
  auto draw = [&] { page.draw(); };
  ui.frame(draw);
  page.key_status.wait_idle();
  ui.frame(draw);
  ASSERT_EQ(ui.recorded().count("provider connected"), 1u);
  ui.click("Remove", draw);
  ASSERT_TRUE(frames_until(ui, draw, [&] { return keys.waiting() == 1; }))
      << "the removal should wait on its own thread while frames are drawn";
  ui.frames(3, draw);
  EXPECT_EQ(keys.waiting(), 1);
  EXPECT_EQ(ui.recorded().count("provider removing"), 1u);
  EXPECT_EQ(ui.recorded().count("Remove"), 0u);

  keys.release();
  page.key_status.wait_idle();
  ui.frame(draw);
  ui.frame(draw);
  EXPECT_EQ(page.status, "Removed " + page.name("sunra") + " key from the system keyring");
  EXPECT_FALSE(keys.items.find("sunra"));
  EXPECT_EQ(ui.recorded().count("provider not set"), page.providers.list_packs().size());
  EXPECT_EQ(keys.gave_up(), 0) << "a write held its caller until it gave up";
}

// A write still waiting when the program closes is stopped, not waited for.
TEST(ProviderKeyWrites, ClosingStopsAWaitingWrite) {
  LockedForWrites keys;
  {
    Page page(keys);
    page.key_status.save(page.providers, "fal", "k");
    for (int i = 0; i < 2000 && keys.waiting() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(keys.waiting(), 1);
    const auto began = std::chrono::steady_clock::now();
    page.key_status.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  }
  EXPECT_FALSE(keys.items.find("fal"));
}

// A key stored or removed by another program shows once the Providers page is opened again
// (the manager window opened, or switched to it from another page).
TEST(ProviderKeyStatusReads, AKeyChangedElsewhereShowsWhenThePageIsOpenedAgain) {
  ov_testing::TempDir dir;
  ui_test::Driver ui;
  auto fakes = TestSeams::make();
  AppOptions o;
  o.config_path = dir / "config.json";
  o.gpu = false;
  auto app = OrvaneApp::create(fakes.seams, o);
  uint8_t page = kManagerProviders;
  auto draw = [&] {
    if (page != kManagerNone) draw_manager_contents(*app, page);
  };
  auto settle = [&] {
    ui.frame(draw);
    app->provider_key_status.wait_idle();
    ui.frame(draw);
  };
  settle();
  EXPECT_EQ(ui.recorded().count("provider connected"), 0u);

  ASSERT_TRUE(fakes.provider_keys->store("fal", "stored-by-another-program"));
  page = kManagerNone;  // the window closed
  ui.frame(draw);
  page = kManagerProviders;
  settle();
  EXPECT_EQ(ui.recorded().count("provider connected"), 1u);

  ASSERT_TRUE(fakes.provider_keys->erase("fal"));
  page = kManagerHotkeys;  // another page of the same window
  ui.frame(draw);
  page = kManagerProviders;
  settle();
  EXPECT_EQ(ui.recorded().count("provider connected"), 0u);

  // While the page stays open, its answers are kept: one read per provider, not one per frame.
  const size_t asked = app->provider_key_status.lookups();
  ui.frames(5, draw);
  EXPECT_EQ(app->provider_key_status.lookups(), asked);
}

// The list of cards takes the window's height, whatever it is.
TEST(ProvidersPageLayout, TheListFillsItsWindow) {
  for (float height : {860.0f, 1200.0f, 300.0f}) {
    SCOPED_TRACE(height);
    MemoryKeyStore keys;
    Page page(keys);
    ui_test::Driver ui({.display_size = {700.0f, height}});
    auto draw = [&] { page.draw(); };
    ui.frame(draw);
    ui.frame(draw);
    auto list = ui.find("providers list");
    ASSERT_TRUE(list);
    const float padding = ImGui::GetStyle().WindowPadding.y;
    EXPECT_NEAR(list->max.y, height - padding, 2.0f);
    EXPECT_GT(list->height(), 0.0f);
  }
}

// The account's tokens are written off the frame too: a sign-in whose keyring is locked goes on
// drawing frames ("Verifying code…") until the owner answers, then signs in with the tokens
// stored.
TEST(AccountTokenWrites, SignInWithALockedKeyringNeverHoldsTheFrames) {
  ov_testing::TempDir dir;
  AccountEnv env;
  ui_test::Driver ui({.host_window = false});
  auto fakes = TestSeams::make();
  auto keys = std::make_shared<LockedForWrites>();
  fakes.seams.account_tokens = keys;
  fakes.seams.account_backend = [&env] { return env.backend(); };
  AppOptions o;
  o.config_path = dir / "config.json";
  o.gpu = false;
  auto app = OrvaneApp::create(fakes.seams, o);
  auto draw = [&] { app->ui_frame(); };
  app->sign_in_email = "a@b.c";
  app->terms_accepted = true;
  ui.frame(draw);
  ui.click("Send Sign-In Code", draw);
  ASSERT_TRUE(frames_until(ui, draw, [&] { return !app->account_busy; }));
  ASSERT_EQ(app->code_sent_to, "a@b.c");
  app->sign_in_code = "123456";
  ui.frame(draw);
  ui.click("Verify & Sign In", draw);
  ASSERT_TRUE(app->account_busy);
  ASSERT_TRUE(frames_until(ui, draw, [&] { return keys->waiting() == 1; }))
      << "the tokens should be stored on the sign-in worker while frames are drawn";
  ui.frames(3, draw);
  EXPECT_EQ(keys->waiting(), 1);
  EXPECT_TRUE(app->account_busy);
  EXPECT_FALSE(app->config.session);

  keys->release();
  ASSERT_TRUE(frames_until(ui, draw, [&] { return !app->account_busy; }));
  ASSERT_TRUE(app->config.session);
  EXPECT_EQ(app->token_keeping, auth::TokenKeeping::SecretService);
  EXPECT_EQ(keys->items.find("a@b.c/access_token").value_or(""), env.service.access_token);
  EXPECT_EQ(app->status, "Signed in as a@b.c");
  EXPECT_EQ(keys->gave_up(), 0) << "a write held its caller until it gave up";
}

// Sign Out with a locked keyring: the sign-in screen comes at once, the tokens go once the owner
// answers; a removal the keyring refuses is said on the status line.
TEST(AccountTokenWrites, SignOutWithALockedKeyringNeverHoldsTheFramesAndAFailureIsSaid) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    ov_testing::TempDir dir;
    ui_test::Driver ui({.host_window = false});
    auto fakes = TestSeams::make();
    auto keys = std::make_shared<LockedForWrites>();
    fakes.seams.account_tokens = keys;
    ASSERT_TRUE(keys->items.store("director@example.com/access_token", "access-1"));
    ASSERT_TRUE(keys->items.store("director@example.com/refresh_token", "refresh-1"));
    if (refused) keys->erase_error = "The key was not removed: the keyring said no";
    ASSERT_TRUE(ov_core::sys::write_file_atomic(
        dir / "config.json",
        R"({"session":{"email":"director@example.com","user_id":"u-1","signed_up_at":"2025-01-02T03:04:05Z",)"
        R"("last_opened_at":"2025-01-02T03:04:05Z","app_version":"0.0.9","terms_accepted":true,)"
        R"("offline_token":"ovoffln_0123456789abcdef0123456789abcdef","access_token":null,"refresh_token":null,)"
        R"("share_friction_signals":true,"is_live_supabase":true},"recent_projects":[]})"));
    AppOptions o;
    o.config_path = dir / "config.json";
    o.gpu = false;
    auto app = OrvaneApp::create(fakes.seams, o);
    ASSERT_TRUE(app->config.session);
    {
      ui_test::Driver page;
      auto draw_page = [&] { managers::draw_account_page(*app); };
      page.frame(draw_page);
      page.click("Sign Out", draw_page);
    }
    EXPECT_FALSE(app->config.session);
    auto draw = [&] { app->ui_frame(); };
    ASSERT_TRUE(frames_until(ui, draw, [&] { return keys->waiting() == 1; }))
        << "the tokens should be removed on a worker while frames are drawn";
    ui.frames(3, draw);
    EXPECT_EQ(keys->waiting(), 1);
    EXPECT_TRUE(ui.find("sign-in screen"));

    keys->release();
    ASSERT_TRUE(frames_until(ui, draw, [&] {
      app->workers.reap_finished();
      return app->workers.count() == 0;
    }));
    ui.frame(draw);
    if (refused) {
      EXPECT_EQ(app->status, "Keyring error: The key was not removed: the keyring said no");
      EXPECT_TRUE(keys->items.find("director@example.com/access_token"));
    } else {
      EXPECT_FALSE(keys->items.find("director@example.com/access_token"));
      EXPECT_FALSE(keys->items.find("director@example.com/refresh_token"));
    }
    EXPECT_EQ(keys->gave_up(), 0) << "a write held its caller until it gave up";
  }
}

}  // namespace ov_app::test

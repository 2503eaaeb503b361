// The Providers page against a real Secret Service (a private session bus and gnome-keyring
// started by the test): a saved key turns its card green in the next frame and Remove takes it
// out of the keyring again; a key changed by another program shows when the page is opened
// again; a Remove the keyring could not carry out is said and not shown as done. The account's
// tokens are labelled with the account.
#include <gtest/gtest.h>

#include <signal.h>

#include "ov/app/account_tokens.hpp"
#include "ov/app/managers.hpp"
#include "ov/providers/keychain.hpp"
#include "ov/testing/secret_service_env.hpp"
#include "ov/ui/test_driver.hpp"

using namespace ov_app;
using ProvidersPageKeyring = ov_testing::SecretServiceTest;

TEST_F(ProvidersPageKeyring, SaveAndRemoveThroughGnomeKeyring) {
  start_keyring();
  if (HasFatalFailure()) return;
  auto keys = store("app.orvane.provider-keys.test");
  ov_providers::ProviderManager providers(std::nullopt, keys);
  std::map<std::string, std::string> inputs;
  managers::ProviderKeyStatus key_status;
  managers::LiveModelRefresh live_models;
  std::optional<std::string> status;
  auto draw = [&] {
    managers::draw_providers_page(managers::ProvidersPage{providers, inputs, key_status, live_models, status, {}});
  };
  ui_test::Driver ui;
  ui.frame(draw);
  // The first cloud card's key row.
  std::string first;
  for (const auto* p : providers.list_packs())
    if (p->kind != ov_provider_spec::ProviderKind::LocalServer) {
      first = p->id;
      break;
    }
  ui.click("API key", draw, 0);
  ui.type("real-keyring-key-1", draw);
  ui.click("Save Key", draw, 0);
  key_status.wait_idle();
  ui.frame(draw);
  ASSERT_TRUE(status && status->starts_with("Saved ")) << status.value_or("");
  EXPECT_EQ(ov_providers::keychain::get_provider_key(keys, first), "real-keyring-key-1");
  EXPECT_TRUE(inputs[first].empty());
  ui.frame(draw);
  EXPECT_EQ(ui.recorded().count("provider connected"), 1u);
  // A page opened afresh (nothing cached) asks the keyring itself and finds the key.
  using Known = managers::ProviderKeyStatus::Known;
  managers::ProviderKeyStatus fresh;
  EXPECT_EQ(fresh.configured(providers, first), Known::Checking);
  fresh.wait_idle();
  EXPECT_EQ(fresh.configured(providers, first), Known::Set);
  EXPECT_EQ(fresh.lookups(), 1u);

  ui.click("Remove", draw);
  key_status.wait_idle();
  EXPECT_EQ(ov_providers::keychain::get_provider_key(keys, first), std::nullopt);
  ui.frame(draw);
  EXPECT_EQ(ui.recorded().count("provider connected"), 0u);
  managers::ProviderKeyStatus after;
  after.configured(providers, first);
  after.wait_idle();
  EXPECT_EQ(after.configured(providers, first), Known::NotSet);
}

namespace {

struct KeyringPage {
  explicit KeyringPage(ov_providers::ProviderManager& p) : providers(p) {}
  ov_providers::ProviderManager& providers;
  std::map<std::string, std::string> inputs;
  managers::ProviderKeyStatus key_status;
  managers::LiveModelRefresh live_models;
  std::optional<std::string> status;
  void draw() {
    managers::draw_providers_page(managers::ProvidersPage{providers, inputs, key_status, live_models, status, {}});
  }
};

}  // namespace

TEST_F(ProvidersPageKeyring, AKeyStoredByAnotherProgramShowsWhenThePageIsOpenedAgain) {
  start_keyring();
  if (HasFatalFailure()) return;
  auto keys = store("app.orvane.provider-keys.test");
  ov_providers::ProviderManager providers(std::nullopt, keys);
  KeyringPage page(providers);
  ui_test::Driver ui;
  auto draw = [&] { page.draw(); };
  ui.frame(draw);
  page.key_status.wait_idle();
  ui.frame(draw);
  EXPECT_EQ(ui.recorded().count("provider connected"), 0u);

  // Another program (its own secret-tool runs) stores a key for the same service.
  auto other = store("app.orvane.provider-keys.test");
  ASSERT_TRUE(ov_providers::keychain::set_provider_key(other, "sunra", "sunra-from-elsewhere"));
  ui.frame([] {});  // the window is closed for a frame
  ui.frame(draw);
  page.key_status.wait_idle();
  ui.frame(draw);
  EXPECT_EQ(ui.recorded().count("provider connected"), 1u);

  ASSERT_TRUE(ov_providers::keychain::delete_provider_key(other, "sunra"));
  ui.frame([] {});
  ui.frame(draw);
  page.key_status.wait_idle();
  ui.frame(draw);
  EXPECT_EQ(ui.recorded().count("provider connected"), 0u);
}

TEST_F(ProvidersPageKeyring, ARemoveTheKeyringCouldNotDoIsSaidAndNotShownAsDone) {
  start_keyring();
  if (HasFatalFailure()) return;
  auto keys = store("app.orvane.provider-keys.test");
  ASSERT_TRUE(ov_providers::keychain::set_provider_key(keys, "fal", "fal-key"));
  ov_providers::ProviderManager providers(std::nullopt, keys);
  KeyringPage page(providers);
  ui_test::Driver ui;
  auto draw = [&] { page.draw(); };
  ui.frame(draw);
  page.key_status.wait_idle();
  ui.frame(draw);
  ASSERT_EQ(ui.recorded().count("provider connected"), 1u);

  // The Secret Service goes away (its daemon ends) before Remove.
  keyring_->kill(SIGTERM);
  (void)keyring_->wait();
  keyring_.reset();
  ui.click("Remove", draw);
  page.key_status.wait_idle();
  ui.frame(draw);
  ui.frame(draw);
  ASSERT_TRUE(page.status);
  EXPECT_TRUE(page.status->starts_with("Keyring error: The key was not removed: ")) << *page.status;
  EXPECT_EQ(ui.recorded().count("provider key error"), 1u);
  // What the keyring holds can't be known now, and the card does not claim the key is gone.
  const auto fal = ui.find("provider card", [&] {
    size_t i = 0;
    for (const auto* p : providers.list_packs()) {
      if (p->id == "fal") return i;
      ++i;
    }
    return i;
  }());
  ASSERT_TRUE(fal);
  for (const auto& item : ui.recorded().items())
    if (item.name == "provider not set" && item.min.y >= fal->min.y && item.max.y <= fal->max.y)
      ADD_FAILURE() << "the card of the key that was not removed shows it as not set";
}

TEST_F(ProvidersPageKeyring, TheAccountsTokensAreLabelledWithTheAccount) {
  start_keyring();
  if (HasFatalFailure()) return;
  auto options = auth::account_token_options();
  options.env = session_env();
  ov_providers::keychain::SecretServiceKeyStore tokens(options);
  auth::AccountSession session;
  session.email = "ana@example.com";
  session.access_token = "access-1";
  ASSERT_EQ(auth::keep_session_tokens(tokens, session), auth::TokenKeeping::SecretService);
  ProcessSpec search;
  search.program = "secret-tool";
  search.args = {"search", "--all", "service", std::string(auth::kAccountTokenService)};
  search.env = session_env();
  search.timeout = std::chrono::seconds(10);
  auto found = ov_core::sys::run(search);
  ASSERT_TRUE(found && found->success());
  const std::string listed = found->stdout_bytes + found->stderr_bytes;
  EXPECT_NE(listed.find("label = Orvane account token (ana@example.com/access_token)"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("provider key"), std::string::npos) << listed;
}

// The Providers page against a real Secret Service (a private session bus and gnome-keyring
// started by the test): a saved key turns its card green in the next frame and Remove takes it
// out of the keyring again.
#include <gtest/gtest.h>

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
  std::optional<std::string> status;
  auto draw = [&] {
    managers::draw_providers_page(managers::ProvidersPage{providers, inputs, key_status, status, {}});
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
  EXPECT_EQ(ov_providers::keychain::get_provider_key(keys, first), std::nullopt);
  ui.frame(draw);
  EXPECT_EQ(ui.recorded().count("provider connected"), 0u);
  managers::ProviderKeyStatus after;
  after.configured(providers, first);
  after.wait_idle();
  EXPECT_EQ(after.configured(providers, first), Known::NotSet);
}

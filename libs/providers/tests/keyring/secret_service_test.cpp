// Provider keys through a real Secret Service: a private D-Bus session bus and
// a gnome-keyring daemon unlocked with a throw-away password, both started by
// the test and stopped at its end. Nothing of the user's own session is used.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "ov/core/sys/files.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/providers/keychain.hpp"
#include "ov/testing/secret_service_env.hpp"
#include "ov/testing/temp_dir.hpp"

using namespace ov_providers::keychain;
using ov_core::sys::Child;
using ov_core::sys::ProcessSpec;


using SecretService = ov_testing::SecretServiceTest;

TEST_F(SecretService, SetGetDeleteThroughGnomeKeyring) {
  start_keyring();
  if (HasFatalFailure()) return;
  auto keys = store();

  EXPECT_EQ(get_provider_key(keys, "fal"), std::nullopt);
  auto saved = set_provider_key(keys, "fal", "  fal-key-1234:abcd \n");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(get_provider_key(keys, "fal"), "fal-key-1234:abcd");
  EXPECT_EQ(get_provider_key(keys, "sunra"), std::nullopt);

  ASSERT_TRUE(set_provider_key(keys, "fal", "fal-key-2"));  // replaces, one item per provider
  ASSERT_TRUE(set_provider_key(keys, "-a", "dash-key"));    // an id that looks like an option
  EXPECT_EQ(get_provider_key(keys, "fal"), "fal-key-2");
  EXPECT_EQ(get_provider_key(keys, "-a"), "dash-key");

  // Another service name sees none of these items.
  SecretServiceKeyStore other(SecretToolOptions{.service = "app.orvane.other", .env = session_env()});
  EXPECT_EQ(get_provider_key(other, "fal"), std::nullopt);

  ASSERT_TRUE(set_provider_key(keys, "fal", " "));  // a blank key deletes
  EXPECT_EQ(get_provider_key(keys, "fal"), std::nullopt);
  EXPECT_TRUE(delete_provider_key(keys, "-a"));
  EXPECT_EQ(get_provider_key(keys, "-a"), std::nullopt);
  auto never = delete_provider_key(keys, "never-stored");  // nothing to remove: no error
  EXPECT_TRUE(never) << never.error();
}

TEST_F(SecretService, WithoutASecretServiceNothingIsSaved) {
  auto keys = store();
  auto saved = set_provider_key(keys, "fal", "fal-key-1");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("The key was not saved: no Secret Service keyring accepted it (")) << saved.error();
  EXPECT_EQ(saved.error().find("fal-key-1"), std::string::npos);
  EXPECT_EQ(get_provider_key(keys, "fal"), std::nullopt);
  // Nor is a removal passed off as done.
  auto removed = delete_provider_key(keys, "fal");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().starts_with("The key was not removed: no Secret Service keyring answered (")) << removed.error();

  // No session bus at all.
  SecretServiceKeyStore nowhere(SecretToolOptions{
      .env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-such-bus").string()}}});
  EXPECT_FALSE(set_provider_key(nowhere, "fal", "fal-key-1"));
  EXPECT_EQ(get_provider_key(nowhere, "fal"), std::nullopt);
}

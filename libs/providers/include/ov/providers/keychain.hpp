#pragma once
// Provider keys: the user's own API keys, one per provider id, kept in the
// user's keychain and read each time they are needed. They never enter a
// project, a settings file, a log line or a command line.
//
// On Linux the keychain is the freedesktop Secret Service, reached through the
// `secret-tool` program: the secret goes to it on standard input and comes back
// on standard output. Tests use `MemoryKeyStore`, or a real Secret Service
// started for the test.
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov_providers::keychain {

// The service attribute of every item; the account attribute is the provider id.
inline constexpr std::string_view kServiceName = "app.orvane.provider-keys";

// Raw access to the items of one service. The provider-key rules (trimming, an
// empty key meaning none) sit above it, in the free functions below.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The stored secret, or none when there is none or the keychain can't be read.
  virtual std::optional<std::string> find(std::string_view account) = 0;
  // Stores or replaces the item; on failure a text for the user.
  virtual std::expected<void, std::string> store(std::string_view account, std::string_view secret) = 0;
  // Removes the item; a missing item or an unreachable keychain is no error.
  virtual void erase(std::string_view account) = 0;
};

// Items in memory, for tests.
class MemoryKeyStore final : public KeyStore {
 public:
  std::optional<std::string> find(std::string_view account) override;
  std::expected<void, std::string> store(std::string_view account, std::string_view secret) override;
  void erase(std::string_view account) override;

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> items_;
};

struct SecretToolOptions {
  std::string program = "/usr/bin/secret-tool";
  std::string service = std::string(kServiceName);
  // Set for the child on top of this process's environment. Production leaves
  // it empty; tests point DBUS_SESSION_BUS_ADDRESS at their own session bus.
  std::vector<std::pair<std::string, std::string>> env;
};

// The Secret Service through `secret-tool`, one child process per call; each
// call blocks until it ends. When no Secret Service answers, storing fails
// with a text that says so: a key is never kept anywhere else.
class SecretServiceKeyStore final : public KeyStore {
 public:
  explicit SecretServiceKeyStore(SecretToolOptions options = {});
  std::optional<std::string> find(std::string_view account) override;
  std::expected<void, std::string> store(std::string_view account, std::string_view secret) override;
  void erase(std::string_view account) override;

 private:
  SecretToolOptions options_;
};

// The user's keychain (a SecretServiceKeyStore with the default options).
KeyStore& system_key_store();

// The key of a provider, trimmed; none when absent, blank or unreadable. Never fails.
std::optional<std::string> get_provider_key(KeyStore& store, std::string_view provider_id);
// Saves the trimmed key; a blank key deletes the stored one and succeeds.
std::expected<void, std::string> set_provider_key(KeyStore& store, std::string_view provider_id,
                                                  std::string_view key);
// Deletes the key; always succeeds.
void delete_provider_key(KeyStore& store, std::string_view provider_id);

// The same on the user's keychain.
std::optional<std::string> get_provider_key(std::string_view provider_id);
std::expected<void, std::string> set_provider_key(std::string_view provider_id, std::string_view key);
void delete_provider_key(std::string_view provider_id);

}  // namespace ov_providers::keychain

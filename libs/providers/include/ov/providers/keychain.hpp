#pragma once
// Provider keys: the user's own API keys, one per provider id, kept in the
// user's keychain and read each time they are needed. They never enter a
// project, a settings file, a log line or a command line.
//
// On Linux the keychain is the freedesktop Secret Service, reached through the
// `secret-tool` program: the secret goes to it on standard input and comes back
// on standard output. Tests use `MemoryKeyStore`, or a real Secret Service
// started for the test.
#include <chrono>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov_providers::keychain {

// The service attribute of every item; the account attribute is the provider id.
inline constexpr std::string_view kServiceName = "app.orvane.provider-keys";

// How long a read of a provider key waits unless its caller says otherwise: a locked keyring
// asks its owner to unlock it first, and the read must end all the same.
inline constexpr std::chrono::milliseconds kKeyReadLimit{30000};

// What a careful read found: the stored secret, none when no item is stored,
// or a text saying why the keychain could not be read.
using LookupResult = std::expected<std::optional<std::string>, std::string>;

// Raw access to the items of one service. The provider-key rules (trimming, an
// empty key meaning none) sit above it, in the free functions below.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The stored secret, or none when there is none or the keychain can't be read.
  virtual std::optional<std::string> find(std::string_view account) = 0;
  // A read that may wait (a locked keyring asks its owner to unlock it) and so
  // runs off the user-interface thread: it gives up when `stop` is requested
  // or after `time_limit`, and tells an unreadable keychain apart from a
  // missing item where the store can. The default asks find().
  virtual LookupResult lookup(std::string_view account, std::stop_token stop, std::chrono::milliseconds time_limit);
  // Stores or replaces the item; on failure a text for the user.
  virtual std::expected<void, std::string> store(std::string_view account, std::string_view secret) = 0;
  // Removes the item; a missing item is no error, a keychain that could not remove it is.
  virtual std::expected<void, std::string> erase(std::string_view account) = 0;
  // Writes that may wait as lookup() does (a locked keyring asks its owner first), for callers
  // off the user-interface thread: they give up when `stop` is requested or after `time_limit`.
  // The defaults call store() and erase().
  virtual std::expected<void, std::string> store_within(std::string_view account, std::string_view secret,
                                                        std::stop_token stop, std::chrono::milliseconds time_limit);
  virtual std::expected<void, std::string> erase_within(std::string_view account, std::stop_token stop,
                                                        std::chrono::milliseconds time_limit);
};

// Items in memory, for tests.
class MemoryKeyStore final : public KeyStore {
 public:
  std::optional<std::string> find(std::string_view account) override;
  std::expected<void, std::string> store(std::string_view account, std::string_view secret) override;
  std::expected<void, std::string> erase(std::string_view account) override;

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> items_;
};

struct SecretToolOptions {
  std::string program = "/usr/bin/secret-tool";
  std::string service = std::string(kServiceName);
  // The label an item is stored with, shown by keyring managers; "{}" stands for the account.
  std::string label = "Orvane provider key ({})";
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
  // secret-tool's answer: the secret (exit 0), no item (exit 1 and nothing on
  // stderr: none stored, or a locked keyring whose prompt was dismissed), or an
  // error (a message on stderr, no answer within the limit, stopped).
  LookupResult lookup(std::string_view account, std::stop_token stop, std::chrono::milliseconds time_limit) override;
  std::expected<void, std::string> store(std::string_view account, std::string_view secret) override;
  // No item to remove is no error; a message on stderr (no usable Secret Service) is.
  std::expected<void, std::string> erase(std::string_view account) override;
  std::expected<void, std::string> store_within(std::string_view account, std::string_view secret, std::stop_token stop,
                                                std::chrono::milliseconds time_limit) override;
  std::expected<void, std::string> erase_within(std::string_view account, std::stop_token stop,
                                                std::chrono::milliseconds time_limit) override;

 private:
  SecretToolOptions options_;
};

// The user's keychain (a SecretServiceKeyStore with the default options).
KeyStore& system_key_store();

// The key of a provider, trimmed; none when absent, blank or unreadable. Never fails.
std::optional<std::string> get_provider_key(KeyStore& store, std::string_view provider_id);
// Saves the trimmed key; a blank key deletes the stored one.
std::expected<void, std::string> set_provider_key(KeyStore& store, std::string_view provider_id,
                                                  std::string_view key);
// Deletes the key; a key that was not stored is no error, a keychain that could not delete it is.
std::expected<void, std::string> delete_provider_key(KeyStore& store, std::string_view provider_id);
// The same, giving up when `stop` is requested or after `time_limit` (run off the UI thread).
std::expected<void, std::string> set_provider_key(KeyStore& store, std::string_view provider_id, std::string_view key,
                                                  std::stop_token stop, std::chrono::milliseconds time_limit);
std::expected<void, std::string> delete_provider_key(KeyStore& store, std::string_view provider_id,
                                                     std::stop_token stop, std::chrono::milliseconds time_limit);
// The key of a provider, trimmed, read with KeyStore::lookup: none when absent or blank; the
// error says why the keychain could not be read.
LookupResult read_provider_key(KeyStore& store, std::string_view provider_id, std::stop_token stop,
                               std::chrono::milliseconds time_limit);
// Whether a (non-blank) key is stored, read with KeyStore::lookup; the error
// says why the keychain could not be read.
std::expected<bool, std::string> has_provider_key(KeyStore& store, std::string_view provider_id,
                                                  std::stop_token stop, std::chrono::milliseconds time_limit);

// The same on the user's keychain.
std::optional<std::string> get_provider_key(std::string_view provider_id);
std::expected<void, std::string> set_provider_key(std::string_view provider_id, std::string_view key);
std::expected<void, std::string> delete_provider_key(std::string_view provider_id);

}  // namespace ov_providers::keychain

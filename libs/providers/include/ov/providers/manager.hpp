#pragma once
// The registry of provider packs for one place in the program (an open
// project's hub, or the desktop's providers window): the packs by id, the
// local servers the user approved in this run, and the models last discovered
// per provider. Not safe for concurrent use; its owner serialises calls.
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ov/provider_spec/pack.hpp"
#include "ov/providers/discovery.hpp"
#include "ov/providers/executor/curl.hpp"
#include "ov/providers/keychain.hpp"

namespace ov_providers {

using discovery::DiscoveredModel;
using ov_provider_spec::ProviderPack;

// The folder of a project's custom provider packs (one ".json" file each).
std::filesystem::path custom_packs_dir(const std::filesystem::path& project_root);

class ProviderManager {
 public:
  // The valid built-in packs, then the valid packs of `custom_packs_dir` when
  // given (a failure while reading that folder keeps what was read). Keys are
  // read from and written to `keys`; `curl` is how discovery reaches the
  // services (production leaves it at its defaults).
  explicit ProviderManager(const std::optional<std::filesystem::path>& custom_packs_dir = std::nullopt,
                           keychain::KeyStore& keys = keychain::system_key_store(),
                           executor::CurlOptions curl = {});

  // Adds every valid pack of the folder's ".json" files, each under its own id
  // (replacing a pack of that id). Unreadable, malformed or invalid files are
  // skipped; a missing folder is no error. The error is the file system's.
  std::expected<void, std::string> load_custom_packs_dir(const std::filesystem::path& dir);

  // Every pack, ascending by id.
  std::vector<const ProviderPack*> list_packs() const;
  // The pack with exactly this id, or nullptr.
  const ProviderPack* get_pack(std::string_view provider_id) const;

  // A local-server pack: approved in this run; any other: a key is stored (read with
  // KeyStore::lookup within the limit; a keyring that can't be read counts as none).
  bool is_configured(std::string_view provider_id) const;
  // Where the keys are kept (for reads that must not block their caller).
  keychain::KeyStore& key_store() const { return *keys_; }
  std::expected<void, std::string> save_key(std::string_view provider_id, std::string_view key);
  // A key that was not stored is no error; a keychain that could not delete it is.
  std::expected<void, std::string> remove_key(std::string_view provider_id);

  bool is_local_approved(std::string_view provider_id) const;
  void set_local_approved(std::string_view provider_id, bool approved);

  // Discovers the provider's models (see discover below) and caches them on success;
  // "Provider '<id>' not found" without a pack.
  std::expected<std::vector<DiscoveredModel>, std::string> refresh_models(
      std::string_view provider_id, const std::optional<std::string>& query, std::stop_token stop = {},
      std::chrono::milliseconds key_limit = keychain::kKeyReadLimit);
  // The last successful refresh, or an empty list.
  std::vector<DiscoveredModel> cached_models(std::string_view provider_id) const;

  // A refresh in three steps, for an owner that must not wait on the keychain or the network:
  // prepare_refresh (on the owner's thread) copies what discovery needs, discover runs on any
  // thread, and cache_models (on the owner's thread again) keeps what it found.
  struct PreparedRefresh {
    ProviderPack pack;
    bool approved = false;
    keychain::KeyStore* keys = nullptr;  // outlives the discovery
    executor::CurlOptions curl;
  };
  // "Provider '<id>' not found" without a pack.
  std::expected<PreparedRefresh, std::string> prepare_refresh(std::string_view provider_id) const;
  // Reads the key with KeyStore::lookup (within `key_limit`; not at all for a pack that sends
  // none) and discovers the models. A stop request ends the key read and kills a running curl.
  // A keychain that can't be read fails the refresh ("Keyring error: ...").
  static std::expected<std::vector<DiscoveredModel>, std::string> discover(const PreparedRefresh& refresh,
                                                                         const std::optional<std::string>& query,
                                                                         std::stop_token stop,
                                                                         std::chrono::milliseconds key_limit);
  void cache_models(std::string_view provider_id, std::vector<DiscoveredModel> models);

 private:
  keychain::KeyStore* keys_;
  executor::CurlOptions curl_;
  std::map<std::string, ProviderPack, std::less<>> packs_;
  std::set<std::string, std::less<>> local_approvals_;
  std::map<std::string, std::vector<DiscoveredModel>, std::less<>> model_cache_;
};

}  // namespace ov_providers

/*
 * Keeps the set of provider packs, the user's approvals of local servers and the last model list
 * found per provider, and reaches keys through a key store it points to but does not own. Built-in
 * packs are loaded first and custom ones from a directory after them, so a custom pack with the
 * same id replaces the built-in one. A model refresh runs in three steps: prepare_refresh gathers
 * what is needed, discover reads the key and asks the provider, and the result goes into the
 * cache. Expected failures come back as error strings.
 */
#include "ov/providers/manager.hpp"

#include <variant>

#include <fmt/format.h>

#include "ov/core/sys/files.hpp"
#include "ov/core/text.hpp"
#include "ov/providers/builtin.hpp"

namespace ov_providers {

namespace fs = std::filesystem;

namespace {

// A pack file is a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxPackFileBytes = 1u << 20;

std::optional<ProviderPack> read_valid_pack(const fs::directory_entry& entry) {
  // Only regular files: a link could lead out of the project, a device never ends.
  std::error_code ec;
  // is_regular_file follows links, so a link to an ordinary file passes it; the symlink test is
  // what turns that one away.
  if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) return std::nullopt;
  auto size = entry.file_size(ec);
  // The size is checked before reading, so an oversized file is not loaded into memory. Exactly
  // 1,048,576 bytes still passes.
  if (ec || size > kMaxPackFileBytes) return std::nullopt;
  auto text = ov_core::sys::read_file(entry.path());
  if (!text || !ov_core::text::is_valid_utf8(*text)) return std::nullopt;
  auto pack = ov_provider_spec::read_pack(*text);
  if (!pack || !pack->validate()) return std::nullopt;
  return std::move(*pack);
}

}  // namespace

fs::path custom_packs_dir(const fs::path& project_root) { return project_root / "providers"; }

ProviderManager::ProviderManager(const std::optional<fs::path>& custom_packs_dir, keychain::KeyStore& keys,
                                 executor::CurlOptions curl)
    : keys_(&keys), curl_(std::move(curl)) {
  for (auto& pack : builtin::builtin_provider_packs())
    if (pack.validate()) packs_.insert_or_assign(pack.id, std::move(pack));
  if (custom_packs_dir) (void)load_custom_packs_dir(*custom_packs_dir);
}

// Files that do not make a valid pack are skipped silently; an error means the directory itself
// could not be walked. Packs taken before such an error stay loaded. If two files carry one id,
// the one visited last wins, and directory order is unspecified.
std::expected<void, std::string> ProviderManager::load_custom_packs_dir(const fs::path& dir) {
  std::error_code ec;
  auto status = fs::status(dir, ec);
  // A missing directory counts as having no custom packs, not as a failure.
  if (ec || status.type() == fs::file_type::not_found) return {};
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const auto& entry = *it;
    if (entry.path().extension() != ".json") continue;
    if (auto pack = read_valid_pack(entry)) {
      // The id is copied out first, because the next line moves the whole pack, its id included.
      std::string id = pack->id;
      packs_.insert_or_assign(std::move(id), std::move(*pack));
    }
  }
  // A failed increment turns the iterator into the end iterator, which ends the loop, so the error
  // has to be looked at here.
  if (ec) return std::unexpected(ec.message());
  return {};
}

// The pointers lead into packs_, so they must not outlive the manager, and reloading an id
// overwrites the pack behind its pointer.
std::vector<const ProviderPack*> ProviderManager::list_packs() const {
  std::vector<const ProviderPack*> out;
  out.reserve(packs_.size());
  for (const auto& [id, pack] : packs_) out.push_back(&pack);
  return out;
}

const ProviderPack* ProviderManager::get_pack(std::string_view provider_id) const {
  auto it = packs_.find(provider_id);
  return it == packs_.end() ? nullptr : &it->second;
}

bool ProviderManager::is_configured(std::string_view provider_id) const {
  const ProviderPack* pack = get_pack(provider_id);
  if (!pack) return false;
  if (pack->kind == ov_provider_spec::ProviderKind::LocalServer) return is_local_approved(provider_id);
  // A keyring error or a read that runs past the limit reads as not configured.
  auto has = keychain::has_provider_key(*keys_, provider_id, {}, keychain::kKeyReadLimit);
  return has && *has;
}

std::expected<void, std::string> ProviderManager::save_key(std::string_view provider_id, std::string_view key) {
  return keychain::set_provider_key(*keys_, provider_id, key);
}

std::expected<void, std::string> ProviderManager::remove_key(std::string_view provider_id) {
  return keychain::delete_provider_key(*keys_, provider_id);
}

bool ProviderManager::is_local_approved(std::string_view provider_id) const {
  return local_approvals_.find(provider_id) != local_approvals_.end();
}

void ProviderManager::set_local_approved(std::string_view provider_id, bool approved) {
  if (approved) local_approvals_.emplace(provider_id);
  else if (auto it = local_approvals_.find(provider_id); it != local_approvals_.end()) local_approvals_.erase(it);
}

std::expected<std::vector<DiscoveredModel>, std::string> ProviderManager::refresh_models(
    std::string_view provider_id, const std::optional<std::string>& query, std::stop_token stop,
    std::chrono::milliseconds key_limit) {
  auto prepared = prepare_refresh(provider_id);
  if (!prepared) return std::unexpected(prepared.error());
  auto models = discover(*prepared, query, std::move(stop), key_limit);
  if (!models) return std::unexpected(models.error());
  // Reached only on success, so a failed refresh leaves the earlier list in the cache.
  model_cache_.insert_or_assign(std::string(provider_id), *models);
  return models;
}

std::expected<ProviderManager::PreparedRefresh, std::string> ProviderManager::prepare_refresh(
    std::string_view provider_id) const {
  const ProviderPack* found = get_pack(provider_id);
  if (!found) return std::unexpected(fmt::format("Provider '{}' not found", provider_id));
  // Approval is read at this moment; a later set_local_approved does not alter a refresh already
  // prepared.
  return PreparedRefresh{*found, is_local_approved(provider_id), keys_, curl_};
}

std::expected<std::vector<DiscoveredModel>, std::string> ProviderManager::discover(
    const PreparedRefresh& refresh, const std::optional<std::string>& query, std::stop_token stop,
    std::chrono::milliseconds key_limit) {
  std::optional<std::string> key;
  // A pack that sends no key never makes a locked keyring ask its owner.
  if (!std::holds_alternative<ov_provider_spec::auth::None>(refresh.pack.auth)) {
    auto read = keychain::read_provider_key(*refresh.keys, refresh.pack.id, stop, key_limit);
    if (!read) return std::unexpected("Keyring error: " + read.error());
    key = std::move(*read);
  }
  executor::CurlOptions curl = refresh.curl;
  // The token is moved only here, after the key read has had its own copy, so one stop request
  // covers both waits.
  curl.stop = std::move(stop);
  return discovery::fetch_live_models(refresh.pack, key, refresh.approved, query, curl);
}

void ProviderManager::cache_models(std::string_view provider_id, std::vector<DiscoveredModel> models) {
  model_cache_.insert_or_assign(std::string(provider_id), std::move(models));
}

std::vector<DiscoveredModel> ProviderManager::cached_models(std::string_view provider_id) const {
  auto it = model_cache_.find(provider_id);
  // An empty result can mean no list was stored or that the stored list was empty.
  return it == model_cache_.end() ? std::vector<DiscoveredModel>{} : it->second;
}

}  // namespace ov_providers

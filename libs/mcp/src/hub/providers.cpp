// The hub's provider operations: the rows agents see, live model discovery and local
// approvals. Each takes the providers lock alone, and only to read or change the registry: a key
// read can wait on a keyring's unlock prompt and a discovery on the network, and neither may hold
// up the Providers page's approvals or a job start meanwhile.
#include "ov/mcp/hub.hpp"

namespace ov_mcp::hub {

namespace json = ov_core::json;

namespace {

// Never carries a key: whether one is stored is all an agent learns. `configured` is filled in
// by the caller.
json::Value provider_row(const ov_provider_spec::ProviderPack& pack) {
  json::Value row = json::Value::object();
  row["id"] = pack.id;
  row["display_name"] = pack.display_name;
  row["author"] = pack.author;
  row["kind"] = std::string(ov_provider_spec::serialize(pack.kind));
  row["allowed_hosts"] = pack.allowed_hosts;
  row["is_local_zero_cost"] = pack.is_local_zero_cost;
  row["configured"] = false;
  return row;
}

}  // namespace

json::Value MultiAgentHub::list_providers(std::stop_token stop) {
  json::Value rows = json::Value::array();
  // The rows whose answer is a stored key, by their place in `rows`.
  std::vector<std::pair<size_t, std::string>> keyed;
  {
    auto manager = providers_->lock();
    for (const auto* pack : manager->list_packs()) {
      json::Value row = provider_row(*pack);
      if (pack->kind == ov_provider_spec::ProviderKind::LocalServer)
        row["configured"] = manager->is_local_approved(pack->id);
      else
        keyed.emplace_back(rows.size(), pack->id);
      rows.push_back(std::move(row));
    }
  }
  for (const auto& [at, id] : keyed) {
    auto has = ov_providers::keychain::has_provider_key(key_store(), id, stop, options_->keyring_read_limit);
    // A keyring that did not answer one read would make every further read wait as long.
    if (!has) break;
    rows[at]["configured"] = *has;
  }
  return rows;
}

HubResult<json::Value> MultiAgentHub::discover_models(std::string_view provider_id,
                                                      const std::optional<std::string>& query, std::stop_token stop) {
  std::expected<ov_providers::ProviderManager::PreparedRefresh, std::string> prepared;
  {
    auto manager = providers_->lock();
    prepared = manager->prepare_refresh(provider_id);
  }
  if (!prepared) return std::unexpected(HubError::failed(std::move(prepared.error())));
  auto models =
      ov_providers::ProviderManager::discover(*prepared, query, std::move(stop), options_->keyring_read_limit);
  if (!models) return std::unexpected(HubError::failed(std::move(models.error())));
  {
    auto manager = providers_->lock();
    manager->cache_models(provider_id, *models);
  }
  return json::to_value(*models);
}

void MultiAgentHub::set_local_provider_approved(std::string_view provider_id, bool approved) {
  auto manager = providers_->lock_unpoisoned();
  if (!manager) return;
  (*manager)->set_local_approved(provider_id, approved);
}

}  // namespace ov_mcp::hub

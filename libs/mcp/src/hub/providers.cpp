// The hub's provider operations: the rows agents see, live model discovery and local
// approvals, each under the providers lock alone.
#include "ov/mcp/hub.hpp"

namespace ov_mcp::hub {

namespace json = ov_core::json;

namespace {

// Never carries a key: whether one is stored is all an agent learns.
json::Value provider_row(const ov_providers::ProviderManager& manager, const ov_provider_spec::ProviderPack& pack) {
  json::Value row = json::Value::object();
  row["id"] = pack.id;
  row["display_name"] = pack.display_name;
  row["author"] = pack.author;
  row["kind"] = std::string(ov_provider_spec::serialize(pack.kind));
  row["allowed_hosts"] = pack.allowed_hosts;
  row["is_local_zero_cost"] = pack.is_local_zero_cost;
  row["configured"] = manager.is_configured(pack.id);
  return row;
}

}  // namespace

json::Value MultiAgentHub::list_providers() {
  auto manager = providers_->lock();
  json::Value rows = json::Value::array();
  for (const auto* pack : manager->list_packs()) rows.push_back(provider_row(*manager, *pack));
  return rows;
}

std::expected<json::Value, std::string> MultiAgentHub::discover_models(std::string_view provider_id,
                                                                       const std::optional<std::string>& query) {
  // Held across the requests: other provider work waits for the discovery.
  auto manager = providers_->lock();
  auto models = manager->refresh_models(provider_id, query);
  if (!models) return std::unexpected(std::move(models.error()));
  return json::to_value(*models);
}

void MultiAgentHub::set_local_provider_approved(std::string_view provider_id, bool approved) {
  auto manager = providers_->lock_unpoisoned();
  if (!manager) return;
  (*manager)->set_local_approved(provider_id, approved);
}

}  // namespace ov_mcp::hub

// The hub's recipe and plug-in operations, each under its own library lock alone.
#include "ov/mcp/hub.hpp"

namespace ov_mcp::hub {

namespace json = ov_core::json;
using ov_plugins::workflow_pack::PackCategory;

std::string_view pack_category_label(PackCategory category) {
  switch (category) {
    case PackCategory::Looks: return "Cinema Looks";
    case PackCategory::EditPro: return "Editing Suite";
    case PackCategory::ColorFinishing: return "Color & Finishing";
    case PackCategory::CompositingVfx: return "Compositing & VFX";
    case PackCategory::RotoPaint: return "Roto & Paint";
    case PackCategory::TrackingMatchmove: return "Tracking & Matchmove";
    case PackCategory::Studio3d: return "3D Studio";
    case PackCategory::AudioPost: return "Audio Post";
    case PackCategory::ReviewDailies: return "Review & Dailies";
    case PackCategory::PipelineShots: return "Pipeline & Shots";
  }
  return "";
}

// ---- Recipes ----

ov_recipes::RecipeResult<std::vector<ov_recipes::RecipeSummary>> MultiAgentHub::list_recipes() {
  auto library = recipes_->lock();
  return library->list_summaries();
}

ov_recipes::RecipeResult<ov_recipes::Recipe> MultiAgentHub::read_recipe(std::string_view id) {
  auto library = recipes_->lock();
  return library->get(id);
}

ov_recipes::RecipeResult<ov_recipes::Recipe> MultiAgentHub::save_recipe(std::string_view id, std::string_view title,
                                                                        std::string_view when_to_use,
                                                                        std::string_view body) {
  auto saved = recipes_->lock()->save_user_recipe(id, title, when_to_use, body);
  // Told once the file is there and the lock is free: a listener that reads the catalogue at
  // once finds the new recipe in it.
  if (saved) library_changes_->send(LibraryChange::Recipes);
  return saved;
}

// ---- Plug-ins ----

namespace {

// The registry's pack row, shown the way agents see packs: the category by its label and
// every tool of pack.json (helpers without a shader included), in file order.
json::Value hub_pack_row(const ov_plugins::PluginRegistry& registry, const ov_plugins::LoadedWorkflowPack& pack) {
  json::Value row = ov_plugins::pack_row(registry, pack);
  row["category"] = std::string(pack_category_label(pack.manifest.category));
  json::Value tool_ids = json::Value::array();
  for (const auto& tool : pack.manifest.tools) tool_ids.push_back(tool.id);
  row["tool_ids"] = std::move(tool_ids);
  return row;
}

json::Value update_row(const ov_plugins::AvailableUpdate& update) {
  json::Value row = json::Value::object();
  row["id"] = update.entry->id;
  row["name"] = update.entry->name;
  row["installed_version"] = update.installed_version;
  row["latest_version"] = update.entry->latest_version;
  row["changelog"] = update.entry->changelog;
  return row;
}

}  // namespace

json::Value MultiAgentHub::list_plugins() {
  auto registry = plugins_->lock();
  json::Value packs = json::Value::array();
  for (const auto* pack : registry->list_packs()) packs.push_back(hub_pack_row(*registry, *pack));
  json::Value updates = json::Value::array();
  for (const auto& update : registry->available_updates()) updates.push_back(update_row(update));
  json::Value plugins = json::Value::array();
  for (const auto* manifest : registry->list_all()) plugins.push_back(ov_plugins::plugin_row(*registry, *manifest));

  json::Value out = json::Value::object();
  out["packs"] = std::move(packs);
  out["updates_available"] = std::move(updates);
  out["plugins"] = std::move(plugins);
  return out;
}

ov_plugins::PluginResult<ov_plugins::PluginManifest> MultiAgentHub::create_private_effect(
    std::string_view id, std::string_view name, std::string_view description, std::string_view wgsl_source,
    std::vector<ov_plugins::ParamSpec> params) {
  auto registry = plugins_->lock();
  return registry->create_private_pixel_effect(id, name, description, wgsl_source, std::move(params));
}

}  // namespace ov_mcp::hub

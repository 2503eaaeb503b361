#pragma once
// The plug-in registry: every GPU effect the system can run and every workflow
// pack it knows (the built-in pack, installed packs, development packs), the
// pack catalog and one project's private effects.
//
// The registry has no lock of its own. Pointers it hands out (list_packs,
// list_all, get, available_updates, PluginPass::manifest) point into the
// registry and stay valid until it next changes (reload_all,
// install_or_update_pack, the private-effect operations) or goes away; the
// holder keeps it unchanged while it uses them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ov/core/json.hpp"
#include "ov/core/model/clip.hpp"
#include "ov/core/model/timeline.hpp"
#include "ov/plugins/catalog.hpp"
#include "ov/plugins/error.hpp"
#include "ov/plugins/manifest.hpp"
#include "ov/plugins/plugin_pass.hpp"
#include "ov/plugins/sandbox.hpp"
#include "ov/plugins/workflow_pack.hpp"

namespace ov_plugins {

using workflow_pack::LoadedWorkflowPack;
using workflow_pack::PackCatalog;
using workflow_pack::PackCatalogEntry;
using workflow_pack::PackKind;
using workflow_pack::PackUpdateState;

// A catalog entry that offers a newer version than the installed one.
struct AvailableUpdate {
    const PackCatalogEntry* entry = nullptr;  // held by the registry's catalog
    std::string installed_version;
};

class PluginRegistry {
public:
    // Built from the default pack sources (installed-packs folder, development
    // folders, catalog file, looked up in that order) and the given project's
    // private-effects folder; none for a registry without a project.
    explicit PluginRegistry(std::optional<std::filesystem::path> private_effects_dir = std::nullopt);

    // Built from exactly these sources; loads everything. Never fails: what
    // cannot be read is left out.
    static PluginRegistry with_pack_sources(std::optional<std::filesystem::path> private_effects_dir,
                                            std::optional<std::filesystem::path> installed_packs_dir,
                                            std::vector<std::filesystem::path> dev_pack_dirs,
                                            std::optional<std::filesystem::path> catalog_path);

    // Exactly these plug-ins and nothing else (no pack, no catalog, no private effects): the
    // plug-ins a frozen render job took along, read on a machine that has none of their packs.
    static PluginRegistry of_plugins(std::vector<PluginManifest> plugins);

    // Rereads the built-in pack, the installed packs, the development packs (in
    // that order, a later pack replacing an earlier one of the same id), the
    // plug-ins of every pack in pack-id order, the catalog and the private
    // effects. Private effects are only ever added or replaced.
    void reload_all();

    // Loads every pack folder directly inside `folder` (a link to a folder
    // counts), replacing loaded packs of the same id. Failures are skipped.
    void scan_packs_in_dir(const std::filesystem::path& folder, bool is_dev_override);

    // Every loaded pack, in byte order of the pack ids.
    std::vector<const LoadedWorkflowPack*> list_packs() const;
    // Every pack plug-in in id order, then every private effect in id order.
    std::vector<const PluginManifest*> list_all() const;
    // The pack plug-in with this id, else the private effect, else null.
    const PluginManifest* get(std::string_view id) const;
    // For a plug-in id or a pack id.
    bool is_installed(std::string_view id) const;

    PackUpdateState pack_update_state(std::string_view pack_id) const;
    // Catalog entries with an update for an installed pack, in catalog order.
    std::vector<AvailableUpdate> available_updates() const;
    std::vector<AvailableUpdate> available_updates_for_kind(PackKind kind) const;

    // Installs or updates the catalog pack `pack_id` from its local source
    // folder into the installed-packs folder and registers it and its
    // plug-ins. The registry changes only when this succeeds.
    PluginResult<LoadedWorkflowPack> install_or_update_pack(std::string_view pack_id);

    // Private effects of the project (see sandbox.hpp).
    PluginResult<PluginManifest> create_private_pixel_effect(std::string_view id, std::string_view name,
                                                             std::string_view description,
                                                             std::string_view wgsl_source,
                                                             std::vector<ParamSpec> params);
    PluginResult<void> reload_private_effects();

    const std::map<std::string, LoadedWorkflowPack>& packs() const { return packs_; }
    const std::map<std::string, PluginManifest>& plugins() const { return plugins_; }
    const sandbox::PrivateEffects& private_effects() const { return private_effects_; }
    const std::set<std::string>& installed_plugin_ids() const { return installed_plugin_ids_; }
    const PackCatalog& catalog() const { return catalog_; }
    const std::optional<std::filesystem::path>& private_effects_dir() const { return private_effects_dir_; }
    const std::optional<std::filesystem::path>& installed_packs_dir() const { return installed_packs_dir_; }
    const std::vector<std::filesystem::path>& dev_pack_dirs() const { return dev_pack_dirs_; }
    const std::optional<std::filesystem::path>& catalog_path() const { return catalog_path_; }

private:
    struct Sources {};
    PluginRegistry(Sources, std::optional<std::filesystem::path> private_effects_dir,
                   std::optional<std::filesystem::path> installed_packs_dir,
                   std::vector<std::filesystem::path> dev_pack_dirs,
                   std::optional<std::filesystem::path> catalog_path);

    void put_pack(LoadedWorkflowPack pack);
    void register_plugins(const LoadedWorkflowPack& pack);
    const PackCatalogEntry* catalog_entry(std::string_view pack_id) const;

    std::map<std::string, LoadedWorkflowPack> packs_;
    std::map<std::string, PluginManifest> plugins_;
    sandbox::PrivateEffects private_effects_;
    std::set<std::string> installed_plugin_ids_;
    PackCatalog catalog_;
    std::optional<std::filesystem::path> private_effects_dir_;
    std::optional<std::filesystem::path> installed_packs_dir_;
    std::vector<std::filesystem::path> dev_pack_dirs_;
    std::optional<std::filesystem::path> catalog_path_;
};

// Copies of the catalog entries of `kind` whose id the registry does not count
// as installed, in catalog order.
std::vector<PackCatalogEntry> collect_installable_catalog_entries(const PluginRegistry& registry, PackKind kind);

// The plug-in passes of one exported frame, in clip order: a clip on an
// unmuted "plugins" track that covers `frame` and whose title text is
// "plugin:<id>" of a registered plug-in gives that plug-in with its defaults.
std::vector<PluginPass> collect_plugin_passes(std::span<const ov_core::model::Clip> clips,
                                              std::span<const ov_core::model::Track> tracks, int64_t frame,
                                              const PluginRegistry& registry);

// The listing rows, as JSON values (keys sorted). A plug-in row carries no WGSL.
ov_core::json::Value plugin_row(const PluginRegistry& registry, const PluginManifest& manifest);
ov_core::json::Value pack_row(const PluginRegistry& registry, const LoadedWorkflowPack& pack);

}  // namespace ov_plugins

/*
 * Keeps the packs, plug-ins, private effects and catalog in memory and answers what exists, what
 * is installed and what can be updated. Everything is loaded through reload_all, where packs are
 * keyed by id and a later source replaces an earlier one; plug-ins are registered only once the
 * final set of packs is known. Installing goes through the catalog and install_pack_dir, then
 * updates the same maps. The look-ups hand out pointers into these maps and the catalog, so
 * results must not be kept across a reload. The free functions at the end turn registry contents
 * into render passes and JSON rows.
 */
#include "ov/plugins/registry.hpp"

#include <algorithm>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "ov/plugins/official.hpp"

namespace fs = std::filesystem;

namespace ov_plugins {

using workflow_pack::kHostPackApi;
namespace state = workflow_pack::update_state;

namespace {

// Marks a title clip as standing for a plug-in: the text "plugin:official.lens" leads to the id
// "official.lens".
constexpr std::string_view kPluginPrefix = "plugin:";
// Reported as the available version when a pack is neither in the catalog nor installed.
constexpr std::string_view kUnknownVersion = "0.0.0";

// Whether an entry of any kind is at the path (a dangling link counts).
bool something_at(const fs::path& path) {
    std::error_code ec;
    // A path whose status cannot be read, for instance for lack of permission, counts as absent.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

// Finds the default locations, then hands them to the constructor below, which does the loading.
PluginRegistry::PluginRegistry(std::optional<fs::path> private_effects_dir) {
    // The three look-ups run in this order; each is independent of the others.
    std::optional<fs::path> installed = workflow_pack::default_installed_packs_dir();
    std::vector<fs::path> dev = workflow_pack::default_dev_pack_dirs();
    std::optional<fs::path> catalog = workflow_pack::default_catalog_path();
    *this = PluginRegistry(Sources{}, std::move(private_effects_dir), std::move(installed), std::move(dev),
                           std::move(catalog));
}

PluginRegistry::PluginRegistry(Sources, std::optional<fs::path> private_effects_dir,
                               std::optional<fs::path> installed_packs_dir, std::vector<fs::path> dev_pack_dirs,
                               std::optional<fs::path> catalog_path)
    : catalog_(workflow_pack::default_catalog()),
      private_effects_dir_(std::move(private_effects_dir)),
      installed_packs_dir_(std::move(installed_packs_dir)),
      dev_pack_dirs_(std::move(dev_pack_dirs)),
      catalog_path_(std::move(catalog_path)) {
    // Has to come after the initialisers, since it reads the paths they set.
    reload_all();
}

// Uses exactly the locations given, without looking up any defaults.
PluginRegistry PluginRegistry::with_pack_sources(std::optional<fs::path> private_effects_dir,
                                                 std::optional<fs::path> installed_packs_dir,
                                                 std::vector<fs::path> dev_pack_dirs,
                                                 std::optional<fs::path> catalog_path) {
    return PluginRegistry(Sources{}, std::move(private_effects_dir), std::move(installed_packs_dir),
                          std::move(dev_pack_dirs), std::move(catalog_path));
}

// Construction with no locations still loads the built-in pack, so the maps are cleared before the
// given plug-ins go in. Their ids are not added to installed_plugin_ids_: get finds them, but that
// set does not report them as installed.
PluginRegistry PluginRegistry::of_plugins(std::vector<PluginManifest> plugins) {
    PluginRegistry registry(Sources{}, std::nullopt, std::nullopt, {}, std::nullopt);
    registry.packs_.clear();
    registry.plugins_.clear();
    registry.installed_plugin_ids_.clear();
    for (PluginManifest& plugin : plugins) {
        // Copied first, so the key does not depend on an object that is being moved in the same
        // call.
        std::string id = plugin.id;
        registry.plugins_.insert_or_assign(std::move(id), std::move(plugin));
    }
    return registry;
}

// Replaces a pack that has the same id. This is what gives later sources precedence; plug-ins are
// left to register_plugins.
void PluginRegistry::put_pack(LoadedWorkflowPack pack) {
    std::string id = pack.manifest.id;
    packs_.insert_or_assign(std::move(id), std::move(pack));
}

// Adds or overwrites by plug-in id and removes nothing; reload_all does the clearing.
void PluginRegistry::register_plugins(const LoadedWorkflowPack& pack) {
    for (const PluginManifest& plugin : pack.plugins) {
        installed_plugin_ids_.insert(plugin.id);
        plugins_.insert_or_assign(plugin.id, plugin);
    }
}

// Rebuilds everything from the configured locations. The order sets precedence: built-in, then
// installed, then development packs, so a development copy with the id of an installed pack hides
// it. Pointers obtained earlier from the registry are invalid afterwards.
void PluginRegistry::reload_all() {
    packs_.clear();
    plugins_.clear();
    installed_plugin_ids_.clear();

    packs_.insert_or_assign(std::string(packs::kCinemaLooksPackId), packs::official_cinema_looks_pack());

    if (installed_packs_dir_) scan_packs_in_dir(*installed_packs_dir_, false);

    for (const fs::path& folder : dev_pack_dirs_) {
        // A development folder may be a pack itself or a folder holding packs. If it has a
        // pack.json that fails to load, it is skipped, not scanned.
        if (something_at(folder / "pack.json")) {
            if (auto pack = workflow_pack::load_pack_from_dir(folder, true)) put_pack(std::move(*pack));
        } else {
            scan_packs_in_dir(folder, true);
        }
    }

    // Done after all sources are in, so a pack that was replaced leaves no plug-ins behind.
    for (const auto& [id, pack] : packs_)
        if (pack.installed) register_plugins(pack);

    std::optional<PackCatalog> catalog;
    if (catalog_path_) catalog = workflow_pack::load_catalog_from_file(*catalog_path_);
    // Without a readable catalog the default one applies, which has no entries and so offers no
    // updates.
    catalog_ = catalog ? std::move(*catalog) : workflow_pack::default_catalog();

    // A failing private-effects folder leaves the packs usable.
    (void)sandbox::reload_private_effects(private_effects_dir_, private_effects_);
}

// Loads the packs directly below the folder and goes no deeper, which keeps the staging copies
// under ".installing" out. Packs that fail to load are skipped.
void PluginRegistry::scan_packs_in_dir(const fs::path& folder, bool is_dev_override) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that does not exist simply contributes no packs.
    if (ec) return;
    // If stepping on fails, the iterator becomes the end iterator and the packs found so far stay.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& entry = it->path();
        // Separate from ec, which belongs to the iteration.
        std::error_code type_ec;
        if (!fs::is_directory(entry, type_ec) || !something_at(entry / "pack.json")) continue;
        if (auto pack = workflow_pack::load_pack_from_dir(entry, is_dev_override)) put_pack(std::move(*pack));
    }
}

std::vector<const LoadedWorkflowPack*> PluginRegistry::list_packs() const {
    std::vector<const LoadedWorkflowPack*> out;
    out.reserve(packs_.size());
    for (const auto& [id, pack] : packs_) out.push_back(&pack);
    return out;
}

// Pack plug-ins come first, then private effects. An id present in both appears twice here,
// whereas get returns the pack's plug-in.
std::vector<const PluginManifest*> PluginRegistry::list_all() const {
    std::vector<const PluginManifest*> out;
    out.reserve(plugins_.size() + private_effects_.size());
    for (const auto& [id, plugin] : plugins_) out.push_back(&plugin);
    for (const auto& [id, effect] : private_effects_) out.push_back(&effect);
    return out;
}

const PluginManifest* PluginRegistry::get(std::string_view id) const {
    const std::string key(id);
    if (auto it = plugins_.find(key); it != plugins_.end()) return &it->second;
    if (auto it = private_effects_.find(key); it != private_effects_.end()) return &it->second;
    return nullptr;
}

// Accepts a plug-in id, a private effect id or a pack id, tried in that order. Only for a pack
// does the answer come from its installed flag.
bool PluginRegistry::is_installed(std::string_view id) const {
    const std::string key(id);
    if (installed_plugin_ids_.contains(key)) return true;
    if (private_effects_.contains(key)) return true;
    if (auto it = packs_.find(key); it != packs_.end()) return it->second.installed;
    return false;
}

// Returns the first entry with the id, or null. The pointer refers into catalog_, which reload_all
// replaces.
const PackCatalogEntry* PluginRegistry::catalog_entry(std::string_view pack_id) const {
    auto it = std::ranges::find(catalog_.packs, pack_id, &PackCatalogEntry::id);
    return it == catalog_.packs.end() ? nullptr : &*it;
}

PackUpdateState PluginRegistry::pack_update_state(std::string_view pack_id) const {
    const PackCatalogEntry* entry = catalog_entry(pack_id);
    auto found = packs_.find(std::string(pack_id));
    const LoadedWorkflowPack* pack = found == packs_.end() ? nullptr : &found->second;

    // Checked first, so a catalog entry that needs a newer API gives this state even when an older
    // version of the pack is installed.
    if (entry && entry->min_pack_api > kHostPackApi) return state::IncompatibleApi{entry->min_pack_api, kHostPackApi};
    if (!entry) {
        // With no entry there is nothing to compare against, so an installed pack counts as
        // current.
        if (pack && pack->installed) return state::UpToDate{};
        return state::NotInstalled{std::string(kUnknownVersion)};
    }
    if (!pack || !pack->installed) return state::NotInstalled{entry->latest_version};
    // Versions compare as numbers, so 1.10.0 is above 1.9.0, and a suffix is ignored: 1.0.0-beta
    // equals 1.0.0. A local pack newer than the catalog is also up to date.
    if (workflow_pack::compare_semver(pack->manifest.version, entry->latest_version) >= 0) return state::UpToDate{};
    return state::UpdateAvailable{pack->manifest.version, entry->latest_version, entry->changelog};
}

// The results point at entries of catalog_, so they must be used before the next reload.
std::vector<AvailableUpdate> PluginRegistry::available_updates() const {
    std::vector<AvailableUpdate> out;
    for (const PackCatalogEntry& entry : catalog_.packs) {
        PackUpdateState s = pack_update_state(entry.id);
        if (auto* update = std::get_if<state::UpdateAvailable>(&s))
            out.push_back(AvailableUpdate{&entry, std::move(update->installed)});
    }
    return out;
}

std::vector<AvailableUpdate> PluginRegistry::available_updates_for_kind(PackKind kind) const {
    std::vector<AvailableUpdate> out = available_updates();
    std::erase_if(out, [kind](const AvailableUpdate& u) { return u.entry->kind != kind; });
    return out;
}

// Checks the catalog entry before anything is written. Versions are not compared, so calling it
// for a current pack installs it again.
PluginResult<LoadedWorkflowPack> PluginRegistry::install_or_update_pack(std::string_view pack_id) {
    const PackCatalogEntry* entry = catalog_entry(pack_id);
    if (!entry) return std::unexpected(PluginError::not_found(std::string(pack_id)));
    if (entry->min_pack_api > kHostPackApi)
        return std::unexpected(PluginError::incompatible_pack_api(entry->id, entry->min_pack_api, kHostPackApi));
    if (!entry->source_path)
        return std::unexpected(PluginError::invalid_pack_manifest(fmt::format(
            "Pack '{}' has no local source_path configured (remote download pending CDN setup)", pack_id)));

    fs::path source(*entry->source_path);
    // A relative source is tried beside the catalog first: with /a/packs/catalog.json, "x" becomes
    // /a/packs/x. If nothing is there, the path stays relative to the working folder.
    if (source.is_relative() && catalog_path_) {
        fs::path beside_catalog = catalog_path_->parent_path() / source;
        if (something_at(beside_catalog)) source = std::move(beside_catalog);
    }

    if (!installed_packs_dir_)
        return std::unexpected(PluginError::invalid_pack_manifest("No installed_packs_dir configured"));
    std::error_code ec;
    fs::create_directories(*installed_packs_dir_, ec);
    if (ec)
        return std::unexpected(
            PluginError::io(fmt::format("cannot create {}: {}", installed_packs_dir_->native(), ec.message())));

    // The entry's id must be what gets installed, or the catalog would go on
    // offering a pack that is installed under another name.
    auto installed = workflow_pack::install_pack_dir(source, *installed_packs_dir_, entry->id);
    if (!installed) return std::unexpected(installed.error());

    // Reached only after success, so a failed install leaves the maps in memory as they were. The
    // pack is copied because the result is also returned.
    put_pack(*installed);
    register_plugins(*installed);
    return installed;
}

PluginResult<PluginManifest> PluginRegistry::create_private_pixel_effect(std::string_view id, std::string_view name,
                                                                         std::string_view description,
                                                                         std::string_view wgsl_source,
                                                                         std::vector<ParamSpec> params) {
    return sandbox::create_private_pixel_effect(private_effects_dir_, private_effects_, id, name, description,
                                                wgsl_source, std::move(params));
}

// Passes the result on to the caller, unlike reload_all, which ignores it.
PluginResult<void> PluginRegistry::reload_private_effects() {
    return sandbox::reload_private_effects(private_effects_dir_, private_effects_);
}

// Selects by kind and installed state alone; the API level is checked when installing.
std::vector<PackCatalogEntry> collect_installable_catalog_entries(const PluginRegistry& registry, PackKind kind) {
    std::vector<PackCatalogEntry> out;
    for (const PackCatalogEntry& entry : registry.catalog().packs)
        if (entry.kind == kind && !registry.is_installed(entry.id)) out.push_back(entry);
    return out;
}

// Produces one pass per active plug-in clip, in the order of the clips. Each pass refers to a
// manifest inside the registry, so the passes must not outlive it or a reload.
std::vector<PluginPass> collect_plugin_passes(std::span<const ov_core::model::Clip> clips,
                                              std::span<const ov_core::model::Track> tracks, int64_t frame,
                                              const PluginRegistry& registry) {
    using ov_core::model::TrackKind;
    std::vector<PluginPass> passes;
    for (const ov_core::model::Clip& clip : clips) {
        // A clip whose track is not in the list is left out as well.
        bool on_live_plugin_track = std::ranges::any_of(tracks, [&](const ov_core::model::Track& t) {
            return t.id == clip.track_id && t.kind == TrackKind::Plugins && !t.muted;
        });
        if (!on_live_plugin_track || !ov_core::model::covers(clip, frame)) continue;
        const auto* title = std::get_if<ov_core::model::clip_source::Title>(&clip.source);
        if (!title || !title->text.starts_with(kPluginPrefix)) continue;
        const PluginManifest* manifest = registry.get(std::string_view(title->text).substr(kPluginPrefix.size()));
        // An id the registry does not know is skipped, and the other passes are still produced.
        if (!manifest) continue;
        passes.push_back(PluginPass{std::cref(*manifest), manifest->default_params()});
    }
    return passes;
}

ov_core::json::Value plugin_row(const PluginRegistry& registry, const PluginManifest& manifest) {
    using ov_core::json::Value;
    Value row = Value::object();
    row["id"] = manifest.id;
    // Both branches need the type Value, hence the explicit null.
    row["pack_id"] = manifest.pack_id ? Value(*manifest.pack_id) : Value(nullptr);
    row["version"] = manifest.version;
    row["name"] = manifest.name;
    row["description"] = manifest.description;
    row["author"] = manifest.author;
    row["origin"] = std::string(ov_core::json::enum_name(manifest.origin));
    row["installed"] = registry.is_installed(manifest.id);
    row["params"] = ov_core::json::to_value(manifest.params);
    row["presets"] = ov_core::json::to_value(manifest.presets);
    return row;
}

ov_core::json::Value pack_row(const PluginRegistry& registry, const LoadedWorkflowPack& pack) {
    using ov_core::json::Value;
    const auto& m = pack.manifest;
    Value tool_ids = Value::array();
    for (const PluginManifest& plugin : pack.plugins) tool_ids.push_back(plugin.id);

    Value row = Value::object();
    row["id"] = m.id;
    row["name"] = m.name;
    row["description"] = m.description;
    row["version"] = m.version;
    row["pack_api"] = m.pack_api;
    row["category"] = std::string(ov_core::json::enum_name(m.category));
    row["installed"] = pack.installed;
    row["is_dev_override"] = pack.is_dev_override;
    // Looked up by id in the registry, not computed from the pack passed in.
    row["update_state"] = ov_core::json::to_value(registry.pack_update_state(m.id));
    row["tool_ids"] = std::move(tool_ids);
    row["recipe_count"] = static_cast<uint64_t>(pack.recipes.size());
    row["local_models"] = ov_core::json::to_value(m.local_models);
    return row;
}

}  // namespace ov_plugins

/*
 * Turns a folder holding pack.json into a loaded pack: the parsed manifest, a plugin for each tool
 * that names a shader, and the recipe texts that could be read. The manifest's id and API number
 * are checked before any file it names is opened. Shader and recipe paths are resolved under the
 * pack folder before reading. A shader problem fails the whole load, while an unreadable recipe is
 * left out.
 */
#include "ov/plugins/workflow_pack.hpp"

#include <system_error>

#include <fmt/format.h>

#include "ov/core/sys/files.hpp"
#include "ov/core/sys/paths.hpp"
#include "ov/core/text.hpp"
#include "ov/plugins/sandbox.hpp"

namespace fs = std::filesystem;

namespace ov_plugins::workflow_pack {

namespace {

// The whole file as UTF-8 text, or the reason it cannot be had.
std::expected<std::string, std::string> read_text(const fs::path& path) {
    auto text = ov_core::sys::read_file(path);
    if (!text) return text;
    if (!ov_core::text::is_valid_utf8(*text))
        return std::unexpected(fmt::format("cannot read {}: stream did not contain valid UTF-8", path.native()));
    return text;
}

// Author, version and pack id come from the pack, so its tools share them; names, params and
// presets are the tool's own.
PluginManifest plugin_from_tool(const WorkflowPackManifest& pack, const PackToolManifest& tool,
                                std::string wgsl_source) {
    PluginManifest m;
    m.id = tool.id;
    m.name = tool.name;
    m.description = tool.description;
    m.author = pack.author;
    m.version = pack.version;
    m.origin = PluginOrigin::Official;
    m.pack_id = pack.id;
    m.params = tool.params;
    m.presets = tool.presets;
    m.wgsl_source = std::move(wgsl_source);
    return m;
}

}  // namespace

// "pack.a" passes; "a/b", ".." and a blank id do not. Trimming only tests for blankness, so "
// pack" passes here, although is_installable_pack_id refuses it.
bool is_valid_pack_id(std::string_view id) {
    // The id names the pack's folder once installed, so it must stay one plain name.
    return !ov_core::text::trim(id).empty() && id.find('/') == std::string_view::npos &&
           id.find("..") == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

PluginResult<LoadedWorkflowPack> load_pack_from_dir(const fs::path& folder, bool is_dev_override) {
    const fs::path manifest_path = folder / "pack.json";
    std::error_code ec;
    const fs::file_status status = fs::status(manifest_path, ec);
    // Missing pack.json is reported as an invalid manifest, whereas one that exists but cannot be
    // read gives an Io error.
    if (ec || status.type() == fs::file_type::not_found)
        return std::unexpected(
            PluginError::invalid_pack_manifest(fmt::format("Missing pack.json in {}", folder.native())));

    auto text = read_text(manifest_path);
    if (!text) return std::unexpected(PluginError::io(text.error()));

    auto parsed = ov_core::json::from_text<WorkflowPackManifest>(*text);
    if (!parsed) return std::unexpected(PluginError::json(parsed.error().message));

    LoadedWorkflowPack pack;
    pack.manifest = std::move(*parsed);
    // Refers into pack, not to the moved-from parse result.
    const WorkflowPackManifest& manifest = pack.manifest;

    if (!is_valid_pack_id(manifest.id))
        return std::unexpected(
            PluginError::invalid_pack_manifest(fmt::format("Invalid pack id '{}'", manifest.id)));
    // Lower and equal API numbers load; only a higher one is refused.
    if (manifest.pack_api > kHostPackApi)
        return std::unexpected(PluginError::incompatible_pack_api(manifest.id, manifest.pack_api, kHostPackApi));

    for (const PackToolManifest& tool : manifest.tools) {
        // A tool without a shader yields no plugin, so positions in pack.plugins need not match
        // those in manifest.tools.
        if (!tool.shader_file) continue;
        auto read_failure = [&](const std::string& reason) {
            return std::unexpected(PluginError::invalid_pack_manifest(fmt::format(
                "Pack '{}' tool '{}' failed to read shader '{}': {}", manifest.id, tool.id, *tool.shader_file, reason)));
        };
        auto path = ov_core::sys::resolve_under(folder, *tool.shader_file);
        if (!path) return read_failure(path.error());
        auto source = read_text(*path);
        if (!source) return read_failure(source.error());
        // This error is passed on as it is, without the pack and tool names that read_failure
        // adds.
        if (auto valid = sandbox::validate_private_pixel_wgsl(*source); !valid)
            return std::unexpected(valid.error());
        pack.plugins.push_back(plugin_from_tool(manifest, tool, std::move(*source)));
    }

    for (const PackRecipeRef& ref : manifest.recipes) {
        auto path = ov_core::sys::resolve_under(folder, ref.file);
        // A recipe path that cannot be resolved fails the load, unlike a resolved file that cannot
        // be read.
        if (!path)
            return std::unexpected(PluginError::invalid_pack_manifest(
                fmt::format("Pack '{}' recipe '{}' cannot use file '{}': {}", manifest.id, ref.id, ref.file,
                            path.error())));
        // An unreadable recipe leaves the pack usable; it is simply not offered.
        auto body = read_text(*path);
        if (!body) continue;
        pack.recipes.push_back(PackRecipe{ref.id, ref.title, std::move(*body)});
    }

    pack.folder = folder;
    pack.is_dev_override = is_dev_override;
    // Set for development overrides too; is_dev_override tells the two apart.
    pack.installed = true;
    return pack;
}

}  // namespace ov_plugins::workflow_pack

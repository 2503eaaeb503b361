/*
 * Checks user-written WGSL pixel shaders by text search, wraps them in plugin manifests, and keeps
 * those in the caller's map and, when a folder is given, as one JSON file each. Creating an effect
 * checks the id, then the shader, then writes the file, and touches the map last, so a failed call
 * leaves the map unchanged. Reloading reads such files back, repeats the shader check and skips
 * files that do not pass.
 */
#include "ov/plugins/sandbox.hpp"

#include <system_error>

#include "ov/core/json.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/core/sys/paths.hpp"
#include "ov/core/text.hpp"

namespace fs = std::filesystem;

namespace ov_plugins::sandbox {

namespace {

constexpr std::string_view kPrivatePrefix = "private.";

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// The id becomes a file name inside the private folder, so besides the slug
// rules it must not hold a NUL, which would cut the name short.
bool is_clean_slug(std::string_view id) {
    // The NUL needs its explicit length: as a plain literal it would convert to an empty view,
    // which is found in every id, so every id would be refused.
    return !ov_core::text::trim(id).empty() && !contains(id, "/") && !contains(id, "..") &&
           !contains(id, std::string_view("\0", 1));
}

}  // namespace

// Looks for required markers anywhere in the text; nothing is parsed or compiled. The tests run in
// order and the first failure is the one reported. Pack loading uses this check too, so a stricter
// rule here also affects packs.
PluginResult<void> validate_private_pixel_wgsl(std::string_view source) {
    const std::string_view t = ov_core::text::trim(source);
    auto fail = [](const char* message) { return std::unexpected(PluginError::private_shader_validation(message)); };
    if (t.empty()) return fail("WGSL source is empty");
    // Size is measured after trimming, so surrounding white space does not count, and exactly
    // kMaxShaderBytes still passes. The message states the limit as fixed text and must change
    // with the constant.
    if (t.size() > kMaxShaderBytes) return fail("Private pixel shader exceeds 64 KB limit");
    if (!contains(t, "@compute") || !contains(t, "fn main"))
        return fail("Shader must define a `@compute` entry point `fn main`");
    if (!contains(t, "@binding(0)") || !contains(t, "@binding(1)") || !contains(t, "@binding(2)"))
        return fail(
            "Shader must bind `@binding(0)` (src_tex), `@binding(1)` (dst_tex rgba16float), and `@binding(2)` "
            "(PluginUniforms)");
    if (!contains(t, "rgba16float"))
        return fail("Output storage texture must use `rgba16float` linear high-range format (R23)");
    return {};
}

PluginResult<PluginManifest> create_private_pixel_effect(const std::optional<fs::path>& folder,
                                                         PrivateEffects& effects, std::string_view id,
                                                         std::string_view name, std::string_view description,
                                                         std::string_view wgsl_source, std::vector<ParamSpec> params) {
    if (!is_clean_slug(id))
        return std::unexpected(PluginError::private_shader_validation("Private effect id must be a clean slug"));
    if (auto valid = validate_private_pixel_wgsl(wgsl_source); !valid) return std::unexpected(valid.error());

    PluginManifest m;
    // "glow" and "private.glow" both become "private.glow", so they share one map entry and one
    // file.
    m.id = id.starts_with(kPrivatePrefix) ? std::string(id) : std::string(kPrivatePrefix) + std::string(id);
    m.name = std::string(name);
    m.description = std::string(description);
    m.author = "Private (Yours)";
    m.version = "0.1.0";
    // reload_private_effects drops manifests with a different origin, so the saved file depends on
    // this value to be read back.
    m.origin = PluginOrigin::PrivateUser;
    m.pack_id = std::nullopt;
    m.params = std::move(params);
    m.wgsl_source = std::string(wgsl_source);

    if (folder) {
        std::error_code ec;
        fs::create_directories(*folder, ec);
        if (ec) return std::unexpected(PluginError::io(ec.message()));
        // Printing a manifest cannot fail: every field has a JSON form.
        const std::string text = ov_core::json::to_text(m, true);
        if (auto written = ov_core::sys::write_file_atomic(*folder / (m.id + ".json"), text); !written)
            return std::unexpected(PluginError::io(written.error()));
    }

    // An existing effect with the same id is replaced.
    effects.insert_or_assign(m.id, m);
    return m;
}

PluginResult<void> reload_private_effects(const std::optional<fs::path>& folder, PrivateEffects& effects) {
    if (!folder) return {};
    std::error_code ec;
    const fs::file_status status = fs::status(*folder, ec);
    // A folder that does not exist or cannot be queried counts as having no saved effects, not as
    // an error.
    if (ec || status.type() == fs::file_type::not_found) return {};

    fs::directory_iterator it(*folder, ec);
    if (ec) return std::unexpected(PluginError::io(ec.message()));
    // A failed step ends the iteration with `ec` set; effects read before it stay registered.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        if (path.extension() != ".json") continue;
        // A link in the folder may not lead a project to read files from elsewhere.
        auto inside = ov_core::sys::resolve_under(*folder, path.filename());
        if (!inside) continue;
        auto text = ov_core::sys::read_file(*inside);
        if (!text || !ov_core::text::is_valid_utf8(*text)) continue;
        auto manifest = ov_core::json::from_text<PluginManifest>(*text);
        // One bad file does not stop the rest from loading.
        if (!manifest || manifest->origin != PluginOrigin::PrivateUser) continue;
        if (!validate_private_pixel_wgsl(manifest->wgsl_source)) continue;
        // The map key is the id stored in the file, not the file name. It is copied first because
        // the next line moves the whole manifest away.
        std::string key = manifest->id;
        effects.insert_or_assign(std::move(key), std::move(*manifest));
    }
    if (ec) return std::unexpected(PluginError::io(ec.message()));
    return {};
}

}  // namespace ov_plugins::sandbox

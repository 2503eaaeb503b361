#pragma once
// Private pixel effects: shaders an agent or the user writes for one project,
// kept as one JSON file each in the project's `plugins/private` folder.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/plugins/error.hpp"
#include "ov/plugins/manifest.hpp"

namespace ov_plugins::sandbox {

// Private effects by id, in byte order of the ids.
using PrivateEffects = std::map<std::string, PluginManifest>;

// The largest shader source accepted, counted after trimming.
inline constexpr std::size_t kMaxShaderBytes = 64 * 1024;

// Text checks of a shader source (after trimming Unicode white space), first
// failure wins: not empty, at most 64 KiB, a `@compute` entry `fn main`, the
// three bindings, an `rgba16float` output. They look for words, not syntax:
// the GPU compiler has the final say.
PluginResult<void> validate_private_pixel_wgsl(std::string_view source);

// Creates (or replaces) the private effect `id` ("private." is prefixed unless
// present), writes it to `<folder>/<effect id>.json` when a folder is given,
// and registers it in `effects`. Nothing is registered when a step fails.
PluginResult<PluginManifest> create_private_pixel_effect(const std::optional<std::filesystem::path>& folder,
                                                         PrivateEffects& effects, std::string_view id,
                                                         std::string_view name, std::string_view description,
                                                         std::string_view wgsl_source, std::vector<ParamSpec> params);

// Registers every readable private-effect file of `folder` (files that are not
// "*.json", not a manifest, not of origin private_user, or whose shader fails
// the checks are skipped). Only adds and replaces. A missing folder is fine.
PluginResult<void> reload_private_effects(const std::optional<std::filesystem::path>& folder,
                                          PrivateEffects& effects);

}  // namespace ov_plugins::sandbox

#pragma once
// The built-in starter pack "pack.cinema_looks": Film Look, Lens and Retro
// Video, with their WGSL shaders compiled into the program.

#include <string_view>
#include <utility>
#include <vector>

#include "ov/plugins/manifest.hpp"
#include "ov/plugins/workflow_pack.hpp"

namespace ov_plugins::packs {

inline constexpr std::string_view kCinemaLooksPackId = "pack.cinema_looks";

// A preset holding the pairs, inserted in order (a repeated key keeps its last value).
PluginPreset preset(std::string_view name, const std::vector<std::pair<std::string_view, float>>& values);

// The three built-in manifests, Film Look, Lens and Retro Video, built afresh.
std::vector<PluginManifest> official_packs();

// The built-in pack as a loaded pack: its manifest lists one gpu_shader tool
// per built-in plug-in, it has no folder and counts as installed.
workflow_pack::LoadedWorkflowPack official_cinema_looks_pack();

}  // namespace ov_plugins::packs

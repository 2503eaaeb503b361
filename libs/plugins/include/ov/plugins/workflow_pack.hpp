#pragma once
// Workflow packs: a folder with a `pack.json` that names GPU effect tools
// (WGSL files), presets, local models and agent recipes (Markdown files).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ov/core/json.hpp"
#include "ov/plugins/error.hpp"
#include "ov/plugins/manifest.hpp"

namespace ov_plugins::workflow_pack {

// The newest pack API this build understands.
inline constexpr uint32_t kHostPackApi = 1;

enum class PackKind { Plugin, WorkflowPack };

enum class PackCategory {
    Looks,
    EditPro,
    ColorFinishing,
    CompositingVfx,
    RotoPaint,
    TrackingMatchmove,
    Studio3d,
    AudioPost,
    ReviewDailies,
    PipelineShots,
};

enum class PackToolKind { GpuShader, ViewerInteractive, LocalModelHelper };

struct LocalModelSpec {
    std::string id;
    std::string display_name;
    std::string runtime;
    uint32_t approx_size_mb = 0;
    bool downloaded = false;

    friend bool operator==(const LocalModelSpec&, const LocalModelSpec&) = default;

    static constexpr std::string_view json_name = "LocalModelSpec";
    static auto json_fields() {
        using ov_core::json::field;
        using ov_core::json::field_default;
        return std::tuple{field("id", &LocalModelSpec::id), field("display_name", &LocalModelSpec::display_name),
                          field("runtime", &LocalModelSpec::runtime),
                          field("approx_size_mb", &LocalModelSpec::approx_size_mb),
                          field_default("downloaded", &LocalModelSpec::downloaded, [] { return false; })};
    }
};

struct PackRecipeRef {
    std::string id;
    std::string title;
    std::string file;  // relative to the pack folder

    friend bool operator==(const PackRecipeRef&, const PackRecipeRef&) = default;

    static constexpr std::string_view json_name = "PackRecipeRef";
    static auto json_fields() {
        using ov_core::json::field;
        return std::tuple{field("id", &PackRecipeRef::id), field("title", &PackRecipeRef::title),
                          field("file", &PackRecipeRef::file)};
    }
};

struct PackToolManifest {
    std::string id;
    std::string name;
    std::string description;
    PackToolKind kind = PackToolKind::GpuShader;
    std::optional<std::string> shader_file;  // relative to the pack folder
    std::vector<ParamSpec> params;
    std::vector<PluginPreset> presets;
    std::optional<LocalModelSpec> local_model;

    friend bool operator==(const PackToolManifest&, const PackToolManifest&) = default;

    static constexpr std::string_view json_name = "PackToolManifest";
    static auto json_fields() {
        using ov_core::json::field;
        using ov_core::json::field_default;
        return std::tuple{field("id", &PackToolManifest::id),
                          field("name", &PackToolManifest::name),
                          field("description", &PackToolManifest::description),
                          field("kind", &PackToolManifest::kind),
                          field("shader_file", &PackToolManifest::shader_file),
                          field_default("params", &PackToolManifest::params, [] { return std::vector<ParamSpec>{}; }),
                          field_default("presets", &PackToolManifest::presets,
                                        [] { return std::vector<PluginPreset>{}; }),
                          field("local_model", &PackToolManifest::local_model)};
    }
};

// The content of `pack.json`.
struct WorkflowPackManifest {
    std::string id;
    std::string name;
    std::string description;
    std::string author;
    std::string version;
    uint32_t pack_api = 0;
    PackKind kind = PackKind::WorkflowPack;
    PackCategory category = PackCategory::Looks;
    std::string changelog;
    std::vector<PackToolManifest> tools;
    std::vector<PackRecipeRef> recipes;
    std::vector<LocalModelSpec> local_models;

    friend bool operator==(const WorkflowPackManifest&, const WorkflowPackManifest&) = default;

    static constexpr std::string_view json_name = "WorkflowPackManifest";
    static auto json_fields() {
        using ov_core::json::field;
        using ov_core::json::field_default;
        using M = WorkflowPackManifest;
        return std::tuple{field("id", &M::id),
                          field("name", &M::name),
                          field("description", &M::description),
                          field("author", &M::author),
                          field("version", &M::version),
                          field("pack_api", &M::pack_api),
                          field_default("kind", &M::kind, [] { return PackKind::WorkflowPack; }),
                          field("category", &M::category),
                          field_default("changelog", &M::changelog, [] { return std::string(); }),
                          field_default("tools", &M::tools, [] { return std::vector<PackToolManifest>{}; }),
                          field_default("recipes", &M::recipes, [] { return std::vector<PackRecipeRef>{}; }),
                          field_default("local_models", &M::local_models, [] { return std::vector<LocalModelSpec>{}; })};
    }
};

// One recipe of a loaded pack: the reference's id and title and the file's text.
struct PackRecipe {
    std::string id;
    std::string title;
    std::string body;

    friend bool operator==(const PackRecipe&, const PackRecipe&) = default;
};

// A pack as the rest of the system holds it after loading.
struct LoadedWorkflowPack {
    WorkflowPackManifest manifest;
    std::vector<PluginManifest> plugins;  // one per tool with a shader file, in tool order
    std::vector<PackRecipe> recipes;      // the recipes whose file could be read
    std::optional<std::filesystem::path> folder;  // none only for the built-in pack
    bool is_dev_override = false;
    bool installed = true;

    friend bool operator==(const LoadedWorkflowPack&, const LoadedWorkflowPack&) = default;
};

// Whether a pack id can be used: not blank, no "/", no "..", no NUL.
bool is_valid_pack_id(std::string_view id);

// Reads `pack.json` from `folder`, checks it, reads and checks every tool's
// shader (turned into a plug-in) and reads the recipes (a recipe whose file
// cannot be read is left out). Shader and recipe paths must stay inside the
// folder. Writes nothing; the first failure returns no pack at all.
PluginResult<LoadedWorkflowPack> load_pack_from_dir(const std::filesystem::path& folder, bool is_dev_override);

}  // namespace ov_plugins::workflow_pack

template <>
struct ov_core::json::EnumNames<ov_plugins::workflow_pack::PackKind> {
    static constexpr std::string_view name = "PackKind";
    static constexpr std::array<std::string_view, 2> names{"plugin", "workflow_pack"};
    static constexpr std::array<std::string_view, 2> display{"Plugin", "WorkflowPack"};
};

template <>
struct ov_core::json::EnumNames<ov_plugins::workflow_pack::PackCategory> {
    static constexpr std::string_view name = "PackCategory";
    static constexpr std::array<std::string_view, 10> names{
        "looks",    "edit_pro",   "color_finishing", "compositing_vfx", "roto_paint", "tracking_matchmove",
        "studio_3d", "audio_post", "review_dailies",  "pipeline_shots"};
    static constexpr std::array<std::string_view, 10> display{
        "Looks",    "EditPro",   "ColorFinishing", "CompositingVfx", "RotoPaint", "TrackingMatchmove",
        "Studio3d", "AudioPost", "ReviewDailies",  "PipelineShots"};
};

template <>
struct ov_core::json::EnumNames<ov_plugins::workflow_pack::PackToolKind> {
    static constexpr std::string_view name = "PackToolKind";
    static constexpr std::array<std::string_view, 3> names{"gpu_shader", "viewer_interactive", "local_model_helper"};
    static constexpr std::array<std::string_view, 3> display{"GpuShader", "ViewerInteractive", "LocalModelHelper"};
};

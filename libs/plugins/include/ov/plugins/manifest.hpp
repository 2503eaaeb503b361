#pragma once
// Plug-in manifests: the records that describe a GPU pixel effect, their JSON
// forms (through the shared field-table layer), and the packing of parameter
// values into the shader's uniform block.
//
// JSON: `ov_core::json::to_text(manifest, pretty)` gives the text form (keys in
// declaration order, 32-bit floats shortest), `ov_core::json::to_value(manifest)`
// the value form (sorted keys, floats widened), `from_text<PluginManifest>` reads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ov/core/json.hpp"
#include "ov/plugins/error.hpp"

namespace ov_plugins::manifest {

// Parameter values by key, in byte order of the keys.
using ParamValues = std::map<std::string, float>;

enum class PluginOrigin { Official, PrivateUser };

// The uniform block of every plug-in shader: 16 floats seen as the four
// vectors p0..p3; slot i is component i % 4 of vector i / 4.
struct PluginUniforms {
    static constexpr std::size_t kSlots = 16;
    // Slot 7 (p1.w) carries the frame index, written after packing.
    static constexpr std::size_t kFrameIndexSlot = 7;

    std::array<float, kSlots> slots{};

    float& operator[](std::size_t i) { return slots[i]; }
    float operator[](std::size_t i) const { return slots[i]; }
    // Replaces whatever a parameter packed into slot 7.
    void set_frame_index(uint64_t frame) { slots[kFrameIndexSlot] = static_cast<float>(frame); }

    friend bool operator==(const PluginUniforms&, const PluginUniforms&) = default;
};
static_assert(sizeof(PluginUniforms) == 64);

struct ParamSpec {
    std::string key;
    std::string label;
    uint64_t slot = 0;
    float min = 0.0f;
    float max = 0.0f;
    float default_value = 0.0f;  // JSON key "default"

    friend bool operator==(const ParamSpec&, const ParamSpec&) = default;

    static constexpr std::string_view json_name = "ParamSpec";
    static auto json_fields() {
        using ov_core::json::field;
        return std::tuple{field("key", &ParamSpec::key), field("label", &ParamSpec::label),
                          field("slot", &ParamSpec::slot), field("min", &ParamSpec::min),
                          field("max", &ParamSpec::max),   field("default", &ParamSpec::default_value)};
    }
};

struct PluginPreset {
    std::string name;
    ParamValues values;

    friend bool operator==(const PluginPreset&, const PluginPreset&) = default;

    static constexpr std::string_view json_name = "PluginPreset";
    static auto json_fields() {
        using ov_core::json::field;
        return std::tuple{field("name", &PluginPreset::name), field("values", &PluginPreset::values)};
    }
};

struct PluginManifest {
    std::string id;
    std::string name;
    std::string description;
    std::string author;
    std::string version;
    PluginOrigin origin = PluginOrigin::Official;
    std::optional<std::string> pack_id;
    std::vector<ParamSpec> params;
    std::vector<PluginPreset> presets;
    std::string wgsl_source;

    // The 16 floats of the uniform block for these values: each parameter with
    // a slot below 16, in list order, stores its given value (or its default)
    // clamped to its range, so a later parameter wins a shared slot.
    // A parameter whose range is unusable (min > max, or a bound that is not a
    // number) leaves its slot as it was: there is no sensible value to clamp to.
    PluginUniforms pack_uniforms(const ParamValues& values) const;

    // Every parameter's default by key, whatever its slot; a later parameter
    // wins a shared key.
    ParamValues default_params() const;

    friend bool operator==(const PluginManifest&, const PluginManifest&) = default;

    static constexpr std::string_view json_name = "PluginManifest";
    static auto json_fields() {
        using ov_core::json::field;
        return std::tuple{field("id", &PluginManifest::id),
                          field("name", &PluginManifest::name),
                          field("description", &PluginManifest::description),
                          field("author", &PluginManifest::author),
                          field("version", &PluginManifest::version),
                          field("origin", &PluginManifest::origin),
                          field("pack_id", &PluginManifest::pack_id),
                          field("params", &PluginManifest::params),
                          field("presets", &PluginManifest::presets),
                          field("wgsl_source", &PluginManifest::wgsl_source)};
    }
};

// The `params` argument of an agent's tool call: a JSON array of parameters.
ov_core::json::Result<std::vector<ParamSpec>> params_from_value(const ov_core::json::Value& value);

// The interface every plug-in shader is written against: a compute entry point
// `main` with 8 x 8 x 1 workgroups taking the global invocation id, and group 0
// holding exactly the input texture, the output storage texture and the uniforms.
namespace shader_contract {
inline constexpr std::string_view kEntryPoint = "main";
inline constexpr uint32_t kWorkgroupSize = 8;
inline constexpr uint32_t kBindGroup = 0;
inline constexpr uint32_t kInputBinding = 0;     // texture_2d<f32>, read with textureLoad at mip 0
inline constexpr uint32_t kOutputBinding = 1;    // texture_storage_2d<rgba16float, write>
inline constexpr uint32_t kUniformsBinding = 2;  // var<uniform> of PluginUniforms (64 bytes)
inline constexpr std::string_view kOutputFormat = "rgba16float";

// Workgroups along one axis of `pixels` pixels: ceil(pixels / 8).
constexpr uint32_t workgroup_count(uint32_t pixels) {
    return pixels / kWorkgroupSize + (pixels % kWorkgroupSize != 0 ? 1 : 0);
}
}  // namespace shader_contract

}  // namespace ov_plugins::manifest

template <>
struct ov_core::json::EnumNames<ov_plugins::manifest::PluginOrigin> {
    static constexpr std::string_view name = "PluginOrigin";
    static constexpr std::array<std::string_view, 2> names{"official", "private_user"};
    static constexpr std::array<std::string_view, 2> display{"Official", "PrivateUser"};
};

namespace ov_plugins {
using manifest::ParamSpec;
using manifest::ParamValues;
using manifest::PluginManifest;
using manifest::PluginOrigin;
using manifest::PluginPreset;
using manifest::PluginUniforms;
}  // namespace ov_plugins

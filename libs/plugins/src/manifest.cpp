/*
 * Turns a plug-in's parameter list into a uniform block or a map of defaults, and reads such a
 * list from JSON.
 */
#include "ov/plugins/manifest.hpp"

#include <cmath>

namespace ov_plugins::manifest {

PluginUniforms PluginManifest::pack_uniforms(const ParamValues& values) const {
    PluginUniforms block;
    for (const ParamSpec& p : params) {
        if (p.slot >= PluginUniforms::kSlots) continue;
        // NaN compares false with everything, so the clamp below could not enforce such limits;
        // the slot keeps the block's initial value.
        if (std::isnan(p.min) || std::isnan(p.max) || p.min > p.max) continue;
        auto given = values.find(p.key);
        // Without a given value the default is used, and it is clamped too.
        float v = given != values.end() ? given->second : p.default_value;
        if (v < p.min) v = p.min;
        else if (v > p.max) v = p.max;
        block[p.slot] = v;
    }
    return block;
}

ParamValues PluginManifest::default_params() const {
    ParamValues out;
    for (const ParamSpec& p : params) out.insert_or_assign(p.key, p.default_value);
    return out;
}

ov_core::json::Result<std::vector<ParamSpec>> params_from_value(const ov_core::json::Value& value) {
    return ov_core::json::from_value<std::vector<ParamSpec>>(value);
}

}  // namespace ov_plugins::manifest

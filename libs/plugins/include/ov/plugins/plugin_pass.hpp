#pragma once
// One pass of the picture engine's plug-in stack. It lives beside the manifests (not in the
// engine) so that the registry, which sits below the engine, can hand out lists of passes.

#include <functional>

#include "ov/plugins/manifest.hpp"

namespace ov_plugins {

struct PluginPass {
    // A manifest owned by the plug-in registry; valid while the caller holds the registry.
    std::reference_wrapper<const PluginManifest> manifest;
    // Values by parameter key. Keys the manifest does not declare are ignored; declared keys
    // that are absent take the parameter's default when the uniforms are packed.
    ParamValues values;
};

}  // namespace ov_plugins

/*
 * Turns a PluginError into one line of readable text, chosen by its kind and built around the
 * stored text.
 */
#include "ov/plugins/error.hpp"

#include <fmt/format.h>

namespace ov_plugins::manifest {

std::string PluginError::display() const {
    switch (kind_) {
        case Kind::Io:
            return fmt::format("IO error: {}", text_);
        case Kind::Json:
            return fmt::format("JSON error: {}", text_);
        case Kind::NotFound:
            return fmt::format("Plugin not found: {}", text_);
        case Kind::PrivateShaderValidation:
            return fmt::format("Private pixel shader validation failed: {}", text_);
        case Kind::IncompatiblePackApi:
            // Here text_ is the pack id, and the two API levels come from their own members.
            return fmt::format("Pack '{}' requires Orvane Pack API v{}, but this app supports up to v{}", text_,
                               required_api_, host_api_);
        case Kind::InvalidPackManifest:
            return fmt::format("Invalid pack manifest: {}", text_);
    }
    // Reached when no case matches; the stored text goes out without a prefix.
    return text_;
}

}  // namespace ov_plugins::manifest

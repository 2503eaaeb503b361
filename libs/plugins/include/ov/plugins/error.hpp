#pragma once
// PluginError: the one error of plug-ins, workflow packs, the pack catalog and
// private effects. People and agents only ever see its display text.

#include <cstdint>
#include <expected>
#include <string>

namespace ov_plugins::manifest {

class PluginError {
public:
    enum class Kind { Io, Json, NotFound, PrivateShaderValidation, IncompatiblePackApi, InvalidPackManifest };

    static PluginError io(std::string cause) { return PluginError(Kind::Io, std::move(cause)); }
    static PluginError json(std::string cause) { return PluginError(Kind::Json, std::move(cause)); }
    static PluginError not_found(std::string id) { return PluginError(Kind::NotFound, std::move(id)); }
    static PluginError private_shader_validation(std::string message) {
        return PluginError(Kind::PrivateShaderValidation, std::move(message));
    }
    static PluginError incompatible_pack_api(std::string pack_id, uint32_t required_api, uint32_t host_api) {
        PluginError e(Kind::IncompatiblePackApi, std::move(pack_id));
        e.required_api_ = required_api;
        e.host_api_ = host_api;
        return e;
    }
    static PluginError invalid_pack_manifest(std::string message) {
        return PluginError(Kind::InvalidPackManifest, std::move(message));
    }

    Kind kind() const { return kind_; }
    // The payload text: the cause (Io, Json), the id (NotFound), the message
    // (PrivateShaderValidation, InvalidPackManifest) or the pack id (IncompatiblePackApi).
    const std::string& text() const { return text_; }
    const std::string& pack_id() const { return text_; }
    uint32_t required_api() const { return required_api_; }
    uint32_t host_api() const { return host_api_; }

    // The fixed display text.
    std::string display() const;

    friend bool operator==(const PluginError&, const PluginError&) = default;

private:
    PluginError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    uint32_t required_api_ = 0;
    uint32_t host_api_ = 0;
};

template <class T>
using PluginResult = std::expected<T, PluginError>;

}  // namespace ov_plugins::manifest

namespace ov_plugins {
using manifest::PluginError;
using manifest::PluginResult;
}  // namespace ov_plugins

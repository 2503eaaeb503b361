#pragma once
// The pack catalog (`catalog.json`), where packs and the catalog are looked for,
// pack version comparison, update states, and installing a pack from a local
// folder into the installed-packs folder. Nothing here downloads anything.

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "ov/core/json.hpp"
#include "ov/plugins/error.hpp"
#include "ov/plugins/workflow_pack.hpp"

namespace ov_plugins::workflow_pack {

// One installable pack.
struct PackCatalogEntry {
    std::string id;
    std::string name;
    std::string description;
    PackKind kind = PackKind::WorkflowPack;
    PackCategory category = PackCategory::Looks;
    std::string latest_version;
    uint32_t min_pack_api = 0;
    std::string changelog;
    // The local folder of the pack's files; relative to the catalog's folder
    // when that joined path exists.
    std::optional<std::string> source_path;
    std::optional<std::string> download_url;  // kept, never used to install

    friend bool operator==(const PackCatalogEntry&, const PackCatalogEntry&) = default;

    static constexpr std::string_view json_name = "PackCatalogEntry";
    static auto json_fields() {
        using ov_core::json::field;
        using ov_core::json::field_default;
        using E = PackCatalogEntry;
        return std::tuple{field("id", &E::id),
                          field("name", &E::name),
                          field("description", &E::description),
                          field_default("kind", &E::kind, [] { return PackKind::WorkflowPack; }),
                          field("category", &E::category),
                          field("latest_version", &E::latest_version),
                          field("min_pack_api", &E::min_pack_api),
                          field_default("changelog", &E::changelog, [] { return std::string(); }),
                          field("source_path", &E::source_path),
                          field("download_url", &E::download_url)};
    }
};

// The content of `catalog.json`.
struct PackCatalog {
    uint32_t schema_version = 0;
    std::string updated_at;  // free text, never parsed
    std::vector<PackCatalogEntry> packs;

    friend bool operator==(const PackCatalog&, const PackCatalog&) = default;

    static constexpr std::string_view json_name = "PackCatalog";
    static auto json_fields() {
        using ov_core::json::field;
        return std::tuple{field("schema_version", &PackCatalog::schema_version),
                          field("updated_at", &PackCatalog::updated_at), field("packs", &PackCatalog::packs)};
    }
};

// The catalog used when no catalog file is known or it cannot be read:
// schema version 1, updated "2026-12-01", no packs.
PackCatalog default_catalog();

// The state of one pack against the catalog. JSON: value form only, tagged by "status".
namespace update_state {
struct UpToDate {
    friend bool operator==(const UpToDate&, const UpToDate&) = default;
    static constexpr std::string_view json_tag = "up_to_date";
    static constexpr std::string_view json_name = "UpToDate";
    static auto json_fields() { return std::tuple{}; }
};
struct UpdateAvailable {
    std::string installed;
    std::string latest;
    std::string changelog;
    friend bool operator==(const UpdateAvailable&, const UpdateAvailable&) = default;
    static constexpr std::string_view json_tag = "update_available";
    static constexpr std::string_view json_name = "UpdateAvailable";
    static auto json_fields() {
        using ov_core::json::field;
        return std::tuple{field("installed", &UpdateAvailable::installed), field("latest", &UpdateAvailable::latest),
                          field("changelog", &UpdateAvailable::changelog)};
    }
};
struct NotInstalled {
    std::string latest;  // "0.0.0" when the catalog does not list the pack
    friend bool operator==(const NotInstalled&, const NotInstalled&) = default;
    static constexpr std::string_view json_tag = "not_installed";
    static constexpr std::string_view json_name = "NotInstalled";
    static auto json_fields() { return std::tuple{ov_core::json::field("latest", &NotInstalled::latest)}; }
};
struct IncompatibleApi {
    uint32_t required_api = 0;
    uint32_t host_api = 0;
    friend bool operator==(const IncompatibleApi&, const IncompatibleApi&) = default;
    static constexpr std::string_view json_tag = "incompatible_api";
    static constexpr std::string_view json_name = "IncompatibleApi";
    static auto json_fields() {
        using ov_core::json::field;
        return std::tuple{field("required_api", &IncompatibleApi::required_api),
                          field("host_api", &IncompatibleApi::host_api)};
    }
};
}  // namespace update_state

using PackUpdateState = std::variant<update_state::UpToDate, update_state::UpdateAvailable, update_state::NotInstalled,
                                     update_state::IncompatibleApi>;

// ---- Search paths ----

// The catalog in the file, or none when it cannot be read as UTF-8 text or is
// not a valid catalog.
std::optional<PackCatalog> load_catalog_from_file(const std::filesystem::path& path);

// The first catalog that exists: `packs/catalog.json` in the working folder or
// one of its three nearest ancestors, then `~/.orvane/catalog.json`, then the
// one among the program's resources (`../share/orvane/packs/catalog.json`
// beside the executable, or the source tree's for a build run in place).
std::optional<std::filesystem::path> default_catalog_path();

// `~/.orvane/packs`, or none without a home folder. Does not look at the disk.
std::optional<std::filesystem::path> default_installed_packs_dir();

// Development folders in search order: the existing entries of
// ORVANE_DEV_PACKS (split at ":", trimmed), `~/.orvane/dev_packs`, then for the
// working folder and its three nearest ancestors its `packs` folder and its
// `OV_PACK_*` pack folders (these last two only when not listed yet).
std::vector<std::filesystem::path> default_dev_pack_dirs();

// ---- Versions ----

// Compares the major, minor and patch numbers of two pack versions. A version
// is trimmed, loses its leading lower-case "v"s and its build metadata (from
// the first "+" after a letter or digit: 1.2.3+build is 1.2.3); a piece
// stops at its first "-", may open with one "+", and counts 0 when it is
// missing or not a number.
std::strong_ordering compare_semver(std::string_view a, std::string_view b);

// ---- Installation ----

// Copies a folder tree, skipping entries named ".git" or "target" at any depth.
// Symbolic links and special files (pipes, sockets, devices) are left out, so
// a copy never pulls in anything from outside the source tree. File contents
// and permission bits are copied; the first failure ends the copy.
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                    const std::filesystem::path& destination);

// Whether a pack id can name a folder of its own inside the installed-packs
// folder: not empty, no "/", "\\" or NUL, no leading ".", no white space at
// either end.
bool is_installable_pack_id(std::string_view id);

// Installs the pack in `source` as `<installed_packs_dir>/<pack id>`, the id
// being the one of the source's `pack.json`, and returns it as loaded from
// there. With `expected_id`, a source that declares another id is refused.
// The copy is made in a staging folder and checked before it replaces the
// installed folder, so any failure leaves a previously installed pack as it
// was.
PluginResult<LoadedWorkflowPack> install_pack_dir(const std::filesystem::path& source,
                                                  const std::filesystem::path& installed_packs_dir,
                                                  std::optional<std::string_view> expected_id = std::nullopt);

}  // namespace ov_plugins::workflow_pack

template <>
struct ov_core::json::TaggedEnum<ov_plugins::workflow_pack::PackUpdateState> {
    static constexpr std::string_view name = "PackUpdateState";
    static constexpr std::string_view tag = "status";
};

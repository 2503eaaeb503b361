#include "ov/plugins/catalog.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "ov/core/ids.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/core/sys/paths.hpp"
#include "ov/core/text.hpp"

namespace fs = std::filesystem;

namespace ov_plugins::workflow_pack {

namespace {

constexpr std::string_view kDevPacksVariable = "ORVANE_DEV_PACKS";
constexpr std::string_view kDevPackPrefix = "OV_PACK_";
// Ancestors of the working folder searched after the folder itself.
constexpr int kAncestorsSearched = 3;

fs::path orvane_home(const fs::path& home) { return home / ".orvane"; }

// Whether anything is at the path, a link counting by what it leads to.
bool exists_at(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The working folder and up to three ancestors, stopping at the root.
std::vector<fs::path> working_folder_and_ancestors() {
    std::error_code ec;
    fs::path folder = fs::current_path(ec);
    if (ec) return {};
    std::vector<fs::path> out{folder};
    for (int i = 0; i < kAncestorsSearched; ++i) {
        fs::path parent = folder.parent_path();
        if (parent == folder) break;
        out.push_back(parent);
        folder = std::move(parent);
    }
    return out;
}

bool listed(const std::vector<fs::path>& list, const fs::path& path) {
    for (const fs::path& p : list)
        if (p == path) return true;  // component by component
    return false;
}

// One number of a version: the text before its first "-", one leading "+"
// allowed; anything unreadable counts 0.
uint64_t version_piece(std::string_view piece) {
    piece = piece.substr(0, piece.find('-'));
    if (piece.starts_with('+')) piece.remove_prefix(1);
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return 0;
    return value;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::array<uint64_t, 3> parse_version(std::string_view text) {
    text = ov_core::text::trim(text);
    while (text.starts_with('v')) text.remove_prefix(1);
    // Build metadata names a build, not a newer version: 1.2.3+build is 1.2.3.
    // It follows a letter or digit; any other "+" is a number's sign.
    for (size_t i = 1; i < text.size(); ++i) {
        if (text[i] == '+' && is_ascii_alnum(text[i - 1])) {
            text = text.substr(0, i);
            break;
        }
    }
    std::array<uint64_t, 3> out{};
    for (size_t index = 0; index < out.size(); ++index) {
        size_t dot = text.find('.');
        out[index] = version_piece(text.substr(0, dot));
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return out;
}

std::string sys_error(std::string_view what, const fs::path& path, const std::error_code& ec) {
    return fmt::format("cannot {} {}: {}", what, path.native(), ec.message());
}

// Removes a folder the installer made for itself; a failure only leaves litter.
void discard(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// A fresh name inside `folder` that nothing uses yet.
fs::path fresh_name(const fs::path& folder, std::string_view stem) {
    return folder / fmt::format("{}-{}", stem, ov_core::ids::uuid_v4_hex());
}

}  // namespace

PackCatalog default_catalog() { return PackCatalog{1, "2026-12-01", {}}; }

std::optional<PackCatalog> load_catalog_from_file(const fs::path& path) {
    auto text = ov_core::sys::read_file(path);
    if (!text || !ov_core::text::is_valid_utf8(*text)) return std::nullopt;
    auto catalog = ov_core::json::from_text<PackCatalog>(*text);
    if (!catalog) return std::nullopt;
    return std::move(*catalog);
}

std::optional<fs::path> default_catalog_path() {
    for (const fs::path& folder : working_folder_and_ancestors()) {
        fs::path candidate = folder / "packs" / "catalog.json";
        if (exists_at(candidate)) return candidate;
    }
    if (auto home = ov_core::sys::home_dir()) {
        fs::path candidate = orvane_home(*home) / "catalog.json";
        if (exists_at(candidate)) return candidate;
    }
    fs::path bundled = ov_core::sys::resources_dir(fs::path("packs") / "catalog.json");
    if (exists_at(bundled)) return bundled;
    return std::nullopt;
}

std::optional<fs::path> default_installed_packs_dir() {
    auto home = ov_core::sys::home_dir();
    if (!home) return std::nullopt;
    return orvane_home(*home) / "packs";
}

std::vector<fs::path> default_dev_pack_dirs() {
    std::vector<fs::path> out;

    if (const char* value = std::getenv(std::string(kDevPacksVariable).c_str());
        value != nullptr && ov_core::text::is_valid_utf8(value)) {
        std::string_view rest(value);
        while (true) {
            size_t colon = rest.find(':');
            std::string_view piece = ov_core::text::trim(rest.substr(0, colon));
            if (!piece.empty() && exists_at(fs::path(piece))) out.emplace_back(piece);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }

    if (auto home = ov_core::sys::home_dir()) {
        fs::path dev = orvane_home(*home) / "dev_packs";
        if (exists_at(dev)) out.push_back(std::move(dev));
    }

    for (const fs::path& folder : working_folder_and_ancestors()) {
        fs::path packs = folder / "packs";
        if (exists_at(packs) && !listed(out, packs)) out.push_back(std::move(packs));

        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path& entry = it->path();
            // The prefix is ASCII, so testing the raw bytes equals testing the decoded name.
            if (!entry.filename().native().starts_with(kDevPackPrefix)) continue;
            if (!is_dir(entry) || !exists_at(entry / "pack.json") || listed(out, entry)) continue;
            out.push_back(entry);
        }
    }
    return out;
}

std::strong_ordering compare_semver(std::string_view a, std::string_view b) {
    return parse_version(a) <=> parse_version(b);
}

std::expected<void, std::string> copy_dir_recursive(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return std::unexpected(sys_error("create", destination, ec));

    fs::directory_iterator it(source, ec);
    if (ec) return std::unexpected(sys_error("list", source, ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& from = it->path();
        const fs::path name = from.filename();
        if (name == ".git" || name == "target") continue;
        const fs::path to = destination / name;

        const fs::file_status status = it->symlink_status(ec);
        if (ec) return std::unexpected(sys_error("read the type of", from, ec));

        if (fs::is_directory(status)) {
            if (auto copied = copy_dir_recursive(from, to); !copied) return copied;
        } else if (fs::is_regular_file(status)) {
            // A link already at the destination is replaced, never written through.
            if (fs::is_symlink(fs::symlink_status(to, ec))) fs::remove(to, ec);
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
            if (ec) return std::unexpected(sys_error("copy", from, ec));
        }
        // Links are not followed (a pack must not pull in files from elsewhere)
        // and special files have no content to copy: both are left out.
    }
    if (ec) return std::unexpected(sys_error("list", source, ec));
    return {};
}

bool is_installable_pack_id(std::string_view id) {
    return !id.empty() && !id.starts_with('.') && ov_core::text::trim(id) == id &&
           id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

PluginResult<LoadedWorkflowPack> install_pack_dir(const fs::path& source, const fs::path& installed_packs_dir,
                                                  std::optional<std::string_view> expected_id) {
    // Check the pack and learn its id before anything on disk is touched.
    auto loaded = load_pack_from_dir(source, false);
    if (!loaded) return std::unexpected(loaded.error());
    const std::string id = loaded->manifest.id;
    if (!is_installable_pack_id(id))
        return std::unexpected(PluginError::invalid_pack_manifest(fmt::format("Invalid pack id '{}'", id)));
    if (expected_id && *expected_id != id)
        return std::unexpected(PluginError::invalid_pack_manifest(
            fmt::format("Pack source {} holds the pack '{}', not '{}'", source.native(), id, *expected_id)));

    // Staging lives one level below the installed-packs folder, where a pack
    // scan never looks, and on the same file system, so the swap is a rename.
    const fs::path work = installed_packs_dir / ".installing";
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec) return std::unexpected(PluginError::io(sys_error("create", work, ec)));
    auto finish = [&] { fs::remove(work, ec); };  // only when nothing else is left in it

    const fs::path staging = fresh_name(work, id);
    if (auto copied = copy_dir_recursive(source, staging); !copied) {
        discard(staging);
        finish();
        return std::unexpected(PluginError::io(copied.error()));
    }
    // The copy must load on its own (a link the copy left out may be missing).
    auto staged = load_pack_from_dir(staging, false);
    if (!staged || staged->manifest.id != id) {
        discard(staging);
        finish();
        if (!staged) return std::unexpected(staged.error());
        return std::unexpected(PluginError::invalid_pack_manifest(
            fmt::format("Pack source {} changed while it was copied", source.native())));
    }

    const fs::path target = installed_packs_dir / id;
    std::optional<fs::path> previous;
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
        previous = fresh_name(work, id + "-previous");
        fs::rename(target, *previous, ec);
        if (ec) {
            std::string message = sys_error("replace", target, ec);
            discard(staging);
            finish();
            return std::unexpected(PluginError::io(std::move(message)));
        }
    }
    fs::rename(staging, target, ec);
    if (ec) {
        std::string message = sys_error("install", target, ec);
        if (previous) fs::rename(*previous, target, ec);
        discard(staging);
        finish();
        return std::unexpected(PluginError::io(std::move(message)));
    }
    if (previous) discard(*previous);
    finish();

    return load_pack_from_dir(target, false);
}

}  // namespace ov_plugins::workflow_pack

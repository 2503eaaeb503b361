#include "ov/core/sys/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "ov/core/text.hpp"

#ifndef OV_SOURCE_DIR
#error "OV_SOURCE_DIR must name the source tree"
#endif
#ifndef OV_BINARY_DIR
#error "OV_BINARY_DIR must name the build tree (its real path)"
#endif

namespace fs = std::filesystem;

namespace ov_core::sys {

bool is_within(const fs::path& root, const fs::path& path) {
    auto [root_end, unused] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return root_end == root.end();
}

std::optional<std::string> lowercase_extension(const fs::path& path) {
    const std::string name = path.filename().native();
    if (name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = text::ascii_lower(std::string_view(name).substr(dot + 1));
    if (!text::is_valid_utf8(ext)) return std::nullopt;
    return ext;
}

std::expected<fs::path, std::string> resolve_under(const fs::path& root, const fs::path& relative) {
    const std::string& text = relative.native();
    if (text.empty()) return std::unexpected(std::string("empty path"));
    if (text.find('\0') != std::string::npos) return std::unexpected(std::string("path holds a NUL byte"));
    if (relative.has_root_path()) return std::unexpected(fmt::format("absolute path not allowed: {}", text));

    // `..` is applied to the names, not to where a symlink led, so the result
    // never holds `..` and the checks below see every component it uses.
    std::vector<fs::path> parts;
    for (const auto& part : relative) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return std::unexpected(fmt::format("path leaves its root: {}", text));
            parts.pop_back();
        } else {
            parts.push_back(part);
        }
    }

    std::error_code ec;
    fs::path base = fs::weakly_canonical(root, ec);
    if (ec) return std::unexpected(fmt::format("cannot resolve {}: {}", root.native(), ec.message()));
    if (!base.has_filename() && base != base.root_path()) base = base.parent_path();

    fs::path current = base;
    bool exists = true;
    for (const auto& part : parts) {
        fs::path next = current / part;
        if (exists) {
            fs::file_status status = fs::symlink_status(next, ec);
            if (status.type() == fs::file_type::not_found) {
                exists = false;  // nothing below can be a symlink yet
            } else if (ec) {
                return std::unexpected(fmt::format("cannot resolve {}: {}", text, ec.message()));
            } else if (fs::is_symlink(status)) {
                // A dangling link would let a write create its target wherever it points.
                fs::path target = fs::canonical(next, ec);
                if (ec) return std::unexpected(fmt::format("dangling symlink: {}", text));
                if (!is_within(base, target)) return std::unexpected(fmt::format("symlink leads outside its root: {}", text));
                next = target;
            }
        }
        current = std::move(next);
    }
    return current;
}

std::expected<fs::path, std::string> home_dir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return fs::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return fs::path(found->pw_dir);
    }
    return std::unexpected(std::string("cannot find the home folder: HOME is not set"));
}

std::expected<fs::path, std::string> xdg_config_home() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && fs::path(config).is_absolute()) return fs::path(config);
    auto home = home_dir();
    if (!home) return std::unexpected(home.error());
    return *home / ".config";
}

std::expected<fs::path, std::string> executable_path() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(fmt::format("cannot find the running program: {}", ec.message()));
    return exe;
}

bool runs_in_build_tree(const fs::path& exe) {
    // /proc/self/exe is already the real path and the build tree's is taken when the build is
    // configured, so names are compared without touching the disk: an installed program never
    // so much as looks at the build or the source tree.
    return exe.is_absolute() && is_within(fs::path(OV_BINARY_DIR), exe.lexically_normal());
}

bool runs_in_build_tree() {
    auto exe = executable_path();
    return exe && runs_in_build_tree(*exe);
}

std::optional<fs::path> installed_path(const fs::path& relative) {
    auto exe = executable_path();
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    fs::path installed = (exe->parent_path() / ".." / relative).lexically_normal();
    std::error_code ec;
    if (fs::exists(installed, ec) || !runs_in_build_tree(*exe)) return installed;
    return std::nullopt;
}

fs::path resources_dir(const fs::path& subpath) {
    if (auto installed = installed_path(fs::path("share") / "orvane" / subpath)) return *installed;
    // The tree's share/orvane mirrors the installed layout; anything else is
    // taken from the top of the tree.
    fs::path staged = fs::path(OV_SOURCE_DIR) / "share" / "orvane" / subpath;
    std::error_code ec;
    if (fs::exists(staged, ec)) return staged;
    return fs::path(OV_SOURCE_DIR) / subpath;
}

}  // namespace ov_core::sys

#pragma once
// Paths: containment checks for paths that come from outside (a project, an
// agent, a pack, a package) and the few well-known folders of the programs.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace ov_core::sys {

// Resolves `relative` under `root` and returns the resulting path, with every
// symlink on the existing part resolved. Refused: an empty or absolute path,
// a NUL byte, `..` that climbs above the root, and a symlink (dangling or not)
// whose target lies outside the root. Components that don't exist yet are
// allowed, so the result may name a file to create. The check is as good as
// the moment it runs: a folder the caller does not control can change after.
std::expected<std::filesystem::path, std::string> resolve_under(const std::filesystem::path& root,
                                                                const std::filesystem::path& relative);

// Whether `path` is `root` or lies below it, compared name by name (no resolving:
// give both canonical when links or `..` may be involved). "/a/bc" is not inside "/a/b".
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

// The text after the last dot of the file name, ASCII lower-cased ("a.b.JpEg" gives
// "jpeg", "a." gives ""). None when the name has no dot, only a leading one (".mp4"),
// is "..", or the extension is not valid UTF-8.
std::optional<std::string> lowercase_extension(const std::filesystem::path& path);

// $HOME, or the user database's entry when HOME is unset or empty.
std::expected<std::filesystem::path, std::string> home_dir();

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::expected<std::filesystem::path, std::string> xdg_config_home();

// The running program's file (/proc/self/exe).
std::expected<std::filesystem::path, std::string> executable_path();

// Whether the program at `exe` (an absolute real path) lies inside the build tree it was
// built in. Only such a program may fall back to the source tree or to the build's own
// dependencies; an installed or copied program reads nothing from either.
bool runs_in_build_tree(const std::filesystem::path& exe);
// The same for the running program (false when it can't be found).
bool runs_in_build_tree();

// Where an installed program keeps the file `relative` (lib/orvane/..., share/orvane/...):
// <exe dir>/../<relative>, normalised. Returned when it exists, and also when it doesn't
// unless the program is one of the build tree's; none (also when the program can't find
// itself) means that the caller may use the tree's own copy.
std::optional<std::filesystem::path> installed_path(const std::filesystem::path& relative);

// Read-only resources: installed_path of share/orvane/<subpath> (an installed program,
// wherever it was copied); for a program of the build tree without it,
// <source tree>/share/orvane/<subpath> when that exists, else <source tree>/<subpath>.
std::filesystem::path resources_dir(const std::filesystem::path& subpath);

}  // namespace ov_core::sys

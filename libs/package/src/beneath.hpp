#pragma once
// Paths below an open folder, reached one name at a time without following symbolic links,
// so that a link planted in a project or a destination can't send a read or a write
// elsewhere.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ov/core/sys/unique_fd.hpp"

namespace ov_app::package::detail {

using ov_core::sys::UniqueFd;

// The text of an errno value.
std::string errno_text(int err);

// Splits a '/'-joined relative path into its names, dropping empty ones and ".".
std::vector<std::string> split_names(std::string_view rel);

// Opens the folder `dir`/`names...`, refusing every symbolic link on the way (ELOOP or
// ENOTDIR). With `created` set, missing folders are made (mode 0777 less the umask) and the
// relative paths of those made are appended to it; `prefix` is the path of `dir` itself.
std::expected<UniqueFd, int> open_dir_beneath(int dir, std::span<const std::string> names,
                                              std::vector<std::string>* created = nullptr,
                                              const std::string& prefix = {});

// Opens the file `dir`/`names...` for reading, refusing every symbolic link on the way.
std::expected<UniqueFd, int> open_file_beneath(int dir, std::span<const std::string> names);

// "a/b" from {"a", "b"}.
std::string join_names(std::span<const std::string> names);

}  // namespace ov_app::package::detail

#pragma once
// The entry names of a ZIP archive's central directory, read from its bytes.
//
// libzip hands names out with NUL bytes turned into blanks, which would let a name holding
// NUL pass unnoticed; reading them here lets the unpack refuse such an archive instead.
#include <expected>
#include <string>
#include <vector>

namespace ov_app::package::detail {

// The raw names, in the order of the central directory (ZIP64 end records included), or
// the reason the directory can't be read.
std::expected<std::vector<std::string>, std::string> central_directory_names(int fd);

}  // namespace ov_app::package::detail

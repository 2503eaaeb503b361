#pragma once
// The few socket helpers shared by the project socket's server and its forwarding client.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

#include "ov/core/sys/unique_fd.hpp"
#include "ov/mcp/stdio.hpp"

namespace ov_mcp::ipc::detail {

using server::IoError;

using ov_core::sys::UniqueFd;

// The address of a socket at `path`; an error, never a truncated address, when the path is
// longer than the limit.
std::expected<sockaddr_un, IoError> unix_address(const std::filesystem::path& path);

// Sends all of `bytes`; a peer that has gone gives EPIPE rather than a signal.
std::expected<void, IoError> send_all(int fd, std::string_view bytes);

}  // namespace ov_mcp::ipc::detail

#pragma once
// The few socket helpers shared by the project socket's server and its forwarding client.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

#include "ov/mcp/stdio.hpp"

namespace ov_mcp::ipc::detail {

using server::IoError;

// Owns one file descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The address of a socket at `path`; an error, never a truncated address, when the path is
// longer than the limit.
std::expected<sockaddr_un, IoError> unix_address(const std::filesystem::path& path);

// Sends all of `bytes`; a peer that has gone gives EPIPE rather than a signal.
std::expected<void, IoError> send_all(int fd, std::string_view bytes);

}  // namespace ov_mcp::ipc::detail

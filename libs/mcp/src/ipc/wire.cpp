// What goes over the project socket: its path, the hello, request lines, whole-line writes
// and the peer's credentials.
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "ipc/socket.hpp"
#include "ov/core/text.hpp"
#include "ov/mcp/ipc.hpp"

namespace ov_mcp::ipc {

namespace json = ov_core::json;

// Reads and writes the lines of the project socket and builds the address both ends use. A
// connection opens with one line from hello_line, read back by agent_id_from_hello; the lines
// after it go through read_ipc_request, and a client's answers and events go out through one
// SocketWriter. Unusable lines are not errors: a bad hello gives the default agent id, and a line
// that is no request gives none.
std::filesystem::path socket_path(const std::filesystem::path& project_root) {
  return project_root / kSocketFileName;
}

std::string agent_id_from_hello(std::string_view line) {
  if (ov_core::text::trim(line).empty()) return std::string(kDefaultAgentId);
  auto value = json::parse_value(line);
  if (!value || !value->is_object()) return std::string(kDefaultAgentId);
  auto it = value->find("agent_id");
  if (it == value->end() || !it->is_string()) return std::string(kDefaultAgentId);
  return it->get<std::string>();
}

std::string hello_line(std::string_view agent_id) {
  Value hello = Value::object();
  hello["agent_id"] = std::string(agent_id);
  return json::print(hello);
}

std::optional<IpcRequest> read_ipc_request(std::string_view line) {
  if (ov_core::text::trim(line).empty()) return std::nullopt;
  auto value = json::parse_value(line);
  if (!value || !value->is_object()) return std::nullopt;
  auto id = value->find("id");
  // A line without an `id` gets no answer: the client loop skips it. An explicit null id is
  // present, so it counts as a request.
  if (id == value->end()) return std::nullopt;

  IpcRequest request;
  request.id = std::move(*id);
  if (auto method = value->find("method"); method != value->end() && method->is_string())
    request.method = method->get<std::string>();
  auto params = value->find("params");
  request.params = params != value->end() ? std::move(*params) : Value::object();
  return request;
}

std::expected<PeerCredentials, IoError> read_peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(IoError::from_errno(errno));
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

std::expected<void, IoError> SocketWriter::write_line(std::string_view text) {
  // A client's thread writes answers and its forwarder writes events to the same socket; the lock
  // keeps their lines from mixing.
  std::lock_guard lock(mu_);
  // The text and its "\n" go out together, without copying the text (it can be a whole project).
  return server::write_all(fd_, text, "\n", server::Target::Socket);
}

namespace detail {

std::expected<sockaddr_un, IoError> unix_address(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.size() > kMaxSocketPathBytes)
    return std::unexpected(IoError{"InvalidInput", fmt::format("socket path is longer than {} bytes: {}",
                                                               kMaxSocketPathBytes, text)});
  // A NUL inside the path would end it early for the kernel, and the socket would land at a
  // shorter path.
  if (text.empty() || text.find('\0') != std::string::npos)
    return std::unexpected(IoError{"InvalidInput", fmt::format("not a usable socket path: {}", json::quote(text))});
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  static_assert(sizeof addr.sun_path > kMaxSocketPathBytes);
  // Copies no terminator: `addr{}` zeroed the field, and the assertion leaves at least one byte
  // over.
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

std::expected<void, IoError> send_all(int fd, std::string_view bytes) {
  return server::write_all(fd, bytes, {}, server::Target::Socket);
}

}  // namespace detail

}  // namespace ov_mcp::ipc

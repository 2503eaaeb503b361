// `orvane mcp` as a pipe between an agent harness and a program serving the project socket.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "ipc/socket.hpp"
#include "ov/core/text.hpp"
#include "ov/mcp/ipc.hpp"

namespace ov_mcp::ipc {

using detail::UniqueFd;

namespace {

// A connection to a program of this user listening at `path`; none otherwise.
UniqueFd connect_to_live_app(const std::filesystem::path& path, const ProxyOptions& options) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return {};
  auto addr = detail::unix_address(path);
  if (!addr) return {};
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock || ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return {};
  // The file's owner could change between the look and the connect; the listener's own
  // credentials cannot.
  auto peer = options.peer_credentials(sock.get());
  if (!peer || peer->uid != ::geteuid()) return {};
  return sock;
}

// Copies every line of the socket to the output until the socket ends or either side fails.
void copy_socket_to_output(int sock, server::Output& out) {
  server::LineReader lines(sock);
  for (;;) {
    auto line = lines.next();
    if (!line || !*line) return;
    if (!out.write_line(**line)) return;
  }
}

}  // namespace

std::expected<bool, IoError> try_proxy_stdio_to_live_app(const std::filesystem::path& project_root,
                                                         std::string_view agent_id, ProxyOptions options) {
  UniqueFd sock = connect_to_live_app(socket_path(project_root), options);
  if (!sock) return false;
  if (auto sent = detail::send_all(sock.get(), hello_line(agent_id) + "\n"); !sent)
    return std::unexpected(sent.error());

  std::promise<void> reader_done;
  auto reader_finished = reader_done.get_future();
  // Shared with the reader: an answer of this side's own goes out between the program's lines.
  server::Output out(options.out_fd);
  std::jthread reader([&reader_done, &out, fd = sock.get()] {
    copy_socket_to_output(fd, out);
    reader_done.set_value();
  });
  // Ends the reader by closing the socket both ways, then waits for it.
  auto stop_reader = [&] {
    ::shutdown(sock.get(), SHUT_RDWR);
    reader.join();
  };

  // The program would drop this agent for a line past its bound; the line is dropped here
  // instead, read through without being held, and answered as the program's own loop does.
  server::LineReader input(options.in_fd, server::kMaxLineBytes, server::OverlongLine::Skip);
  for (;;) {
    auto line = input.next();
    if (!line && input.line_too_long()) {
      if (auto w = server::write_json(out, server::overlong_line_response(input.max_line())); !w) {
        stop_reader();
        return std::unexpected(w.error());
      }
      continue;
    }
    if (!line) {
      stop_reader();
      return std::unexpected(line.error());
    }
    if (!*line) break;
    if (ov_core::text::trim(**line).empty()) continue;
    if (auto sent = detail::send_all(sock.get(), **line + "\n"); !sent) {
      stop_reader();
      return std::unexpected(sent.error());
    }
  }

  // The program sees the end of its input, answers what is still in flight and closes the
  // connection; a program that never does is not waited for beyond `close_wait`.
  ::shutdown(sock.get(), SHUT_WR);
  if (reader_finished.wait_for(options.close_wait) != std::future_status::ready) ::shutdown(sock.get(), SHUT_RDWR);
  reader.join();
  return true;
}

}  // namespace ov_mcp::ipc

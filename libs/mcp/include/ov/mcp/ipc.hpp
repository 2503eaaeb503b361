#pragma once
// The project socket: while a project is open, agents reach its live hub through a
// Unix-domain stream socket ".orvane.sock" in the project folder.
//
// Wire format, both directions: lines of UTF-8 text ended by "\n" (a "\r" before it is
// dropped). A client's first line is its hello, `{"agent_id":"..."}`, never answered; every
// later line that is a JSON object with an "id" member is a request, answered by the MCP
// request handler under that agent's id. Every core event of the project reaches every
// client as a `notifications/orvane/event` line. Each whole line is written under one lock,
// so answers and notifications never mix within a line.
//
// Only the user running the server gets in: the socket file has mode 0600 and each peer's
// user id is checked on accept. A line longer than the server's bound drops the client.
//
// The command-line program's `mcp` subcommand uses `try_proxy_stdio_to_live_app` to become a
// pipe between an agent harness and a program serving the socket.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "ov/mcp/hub.hpp"
#include "ov/mcp/jsonrpc.hpp"
#include "ov/mcp/server.hpp"
#include "ov/mcp/stdio.hpp"

namespace ov_mcp::ipc {

using hub::MultiAgentHub;
using server::IoError;
using server::Value;

inline constexpr std::string_view kSocketFileName = ".orvane.sock";
// The longest socket path accepted, in bytes: the address field holds 104 bytes on some
// platforms, the terminating zero included. Longer paths are refused, never truncated.
inline constexpr size_t kMaxSocketPathBytes = 103;
// The longest line the server reads from a client.
using server::kMaxLineBytes;
inline constexpr std::string_view kDefaultAgentId = "harness";

// The project folder joined with ".orvane.sock".
std::filesystem::path socket_path(const std::filesystem::path& project_root);

// The agent id of a hello line: its "agent_id" member when that is text, else "harness"
// (blank line, not JSON, not an object, member absent or not text).
std::string agent_id_from_hello(std::string_view line);

// The hello line a forwarding client sends (without the "\n").
std::string hello_line(std::string_view agent_id);

// One request line as the socket reads it.
struct IpcRequest {
  Value id;            // any JSON value, null included
  std::string method;  // empty when absent or not text
  Value params;        // an empty object when absent
};
// The request of a line; none for a line that is skipped without a reply (blank, not JSON,
// not an object, or without an "id" member). A repeated member keeps its later value.
std::optional<IpcRequest> read_ipc_request(std::string_view line);

// ---- Peers ----

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
// The credentials of the process at the other end of a connected Unix socket.
std::expected<PeerCredentials, IoError> read_peer_credentials(int fd);
// How a side learns its peer's credentials; tests replace it to play another user.
using PeerCredentialsReader = std::function<std::expected<PeerCredentials, IoError>(int fd)>;

// ---- The server ----

// A whole line under one lock, sent without raising SIGPIPE.
class SocketWriter {
 public:
  explicit SocketWriter(int fd) : fd_(fd) {}
  // Writes `text`, then "\n", as one piece. The first failure is returned.
  std::expected<void, IoError> write_line(std::string_view text);

 private:
  std::mutex mu_;
  int fd_;
};

struct ServerOptions {
  size_t max_line_bytes = kMaxLineBytes;
  PeerCredentialsReader peer_credentials = read_peer_credentials;
};

// A listening project socket with its clients. Every client runs on a thread of its own,
// with a second thread forwarding core events; the server owns them all, and frees a
// client's threads and connection as soon as it has ended.
class SocketServer {
 public:
  struct State;
  SocketServer(std::filesystem::path path, std::unique_ptr<State> state);
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The accept failure that ended the listener, when it has ended. Clients already
  // connected are still served.
  std::optional<IoError> listener_error() const;

 private:
  std::filesystem::path path_;
  std::unique_ptr<State> state_;
};

// Listens on the project's socket and serves each client that connects with
// `handle_ipc_client`. Fails when the path is too long for a socket address, when another
// process is listening there (a live socket is never taken over), when something other
// than a socket is in the way, or when binding fails. A socket file left by an earlier run
// is replaced.
//
// Destroying the server stops listening and removes the socket file (only when it is still
// the one this server made), then ends every client waiting for input (it sees the end of
// its input) and returns without waiting for a client busy with a request: that request
// runs on in the background, is answered, and the client then ends. Such clients are ended
// by stop_socket_clients when the program closes.
std::expected<std::unique_ptr<SocketServer>, IoError> serve_unix_socket(MultiAgentHub hub, ServerOptions options = {});

// The program is closing: every client still busy with a request after its server went is
// asked to stop (a long tool call ends early and the agent is answered with
// hub::kProgramClosedText), and waited for up to `grace`; one still running then is hung up
// on and, a moment later, let go rather than waited for. The desktop program calls it once
// its open project is gone.
void stop_socket_clients(std::chrono::milliseconds grace = std::chrono::seconds(3));

// Serves one connected client on `fd` (borrowed; the caller closes it) until its input
// ends, a read or write fails, or `stop` is requested; its event forwarder ends with it and
// the agent is unregistered. `stop` reaches the tool calls too: a long one ends early, and
// its answer is still written before the client ends. A read error (a line that is not UTF-8, or one longer than
// `max_line_bytes`) or a failed answer drops the client at once: the connection is shut
// down, whether or not events are still coming.
void handle_ipc_client(std::stop_token stop, int fd, MultiAgentHub hub, size_t max_line_bytes = kMaxLineBytes);

// Writes each core event of `events` to `writer` as a notification line, followed by one
// resource-updated line for each of the client's `subscriptions` that the event changed, and a
// resource-updated line for each subscribed resource that `library_changes` tell of (a saved
// recipe), until the event receiver closes or lags behind, a write fails, or `stop` is
// requested.
void forward_core_events(std::stop_token stop, MultiAgentHub::EventReceiver events,
                         std::shared_ptr<SocketWriter> writer,
                         std::shared_ptr<const server::Subscriptions> subscriptions = nullptr,
                         MultiAgentHub::LibraryChangeReceiver library_changes = {});

// ---- Forwarding a harness to a running program ----

struct ProxyOptions {
  int in_fd = 0;
  int out_fd = 1;
  // How long to wait, once input has ended, for the program to close the connection.
  std::chrono::milliseconds close_wait = std::chrono::seconds(120);
  PeerCredentialsReader peer_credentials = read_peer_credentials;
};

// Connects to the project's socket, sends the hello of `agent_id`, then forwards every
// input line that is not blank to the socket unchanged and copies every socket line to the
// output. An input line longer than kMaxLineBytes is not forwarded: it is read through
// without being held and answered on the output with server::overlong_line_response.
// Returns false, having written nothing, when no program of this user accepts a connection
// there (no socket file, nobody listening, a path too long, a socket of another user); true
// once input has ended and the program has closed the connection or the wait for it has run
// out; the error when sending the hello, reading input or writing to the socket fails.
std::expected<bool, IoError> try_proxy_stdio_to_live_app(const std::filesystem::path& project_root,
                                                         std::string_view agent_id, ProxyOptions options = {});

}  // namespace ov_mcp::ipc

// The project socket's listener and its clients, on plain threads with blocking I/O.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <thread>

#include <fmt/format.h>

#include "ipc/socket.hpp"
#include "ov/mcp/ipc.hpp"
#include "ov/mcp/server.hpp"

namespace ov_mcp::ipc {

using detail::UniqueFd;

namespace {

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> socket_file_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

// Clears the way for binding at `path`. A socket file nobody listens on is left over from
// an earlier run and is removed; a socket someone answers on, or anything that is not a
// socket, is left alone and reported.
std::expected<void, IoError> clear_stale_socket(const std::filesystem::path& path, const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(IoError::from_errno(errno));
  }
  if (!S_ISSOCK(st.st_mode))
    return std::unexpected(IoError{"AlreadyExists", fmt::format("something other than a socket is at {}", path.native())});

  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return std::unexpected(IoError::from_errno(errno));
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN ||
      errno == EINPROGRESS)
    return std::unexpected(
        IoError{"AddrInUse", fmt::format("another process is serving the project socket {}", path.native())});
  if (errno != ECONNREFUSED) return std::unexpected(IoError::from_errno(errno));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::from_errno(errno));
  return {};
}

bool is_transient_accept_error(int err) {
  // No connection pending after all, or one that went away before it was taken.
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO;
}

}  // namespace

struct SocketServer::State {
  struct Client {
    UniqueFd fd;  // declared before the thread: the thread ends before the fd closes
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  MultiAgentHub hub;
  ServerOptions options;
  UniqueFd listener;
  UniqueFd wake;  // an eventfd that interrupts the accept loop
  UniqueFd ended;  // an eventfd a client's thread signals as it ends, so it is reaped at once
  std::optional<FileIdentity> made;
  mutable std::mutex error_mu;
  std::optional<IoError> error;
  std::list<Client> clients;  // the accept thread's while it runs
  std::jthread acceptor;

  State(MultiAgentHub h, ServerOptions o) : hub(std::move(h)), options(std::move(o)) {}

  void fail(IoError e) {
    std::lock_guard lock(error_mu);
    error = std::move(e);
  }

  void reap_finished_clients() {
    clients.remove_if([](const Client& c) { return c.done->load(); });
  }

  void admit(UniqueFd conn) {
    auto peer = options.peer_credentials(conn.get());
    // Only this user's own processes may drive the project.
    if (!peer || peer->uid != ::geteuid()) return;
    Client& client = clients.emplace_back();
    client.fd = std::move(conn);
    client.done = std::make_shared<std::atomic<bool>>(false);
    client.thread = std::jthread([fd = client.fd.get(), hub = hub, max_line = options.max_line_bytes,
                                  done = client.done, ended = ended.get()](std::stop_token stop) mutable {
      handle_ipc_client(stop, fd, std::move(hub), max_line);
      done->store(true);
      uint64_t one = 1;
      (void)!::write(ended, &one, sizeof one);
    });
  }

  void accept_loop(std::stop_token stop) {
    for (;;) {
      pollfd fds[3] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        fail(IoError::from_errno(errno));
        break;
      }
      if (stop.stop_requested() || fds[1].revents != 0) return;
      if (fds[2].revents != 0) {
        uint64_t count = 0;
        (void)!::read(ended.get(), &count, sizeof count);
        reap_finished_clients();
      }
      if (fds[0].revents == 0) continue;
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (is_transient_accept_error(errno)) continue;
        fail(IoError::from_errno(errno));
        break;
      }
      reap_finished_clients();
      admit(UniqueFd(fd));
    }
    // The listener ends; the file stays until the server goes.
    listener.reset();
  }
};

SocketServer::SocketServer(std::filesystem::path path, std::unique_ptr<State> state)
    : path_(std::move(path)), state_(std::move(state)) {}

std::optional<IoError> SocketServer::listener_error() const {
  std::lock_guard lock(state_->error_mu);
  return state_->error;
}

SocketServer::~SocketServer() {
  if (!state_) return;
  State& s = *state_;
  if (s.acceptor.joinable()) {
    s.acceptor.request_stop();
    uint64_t one = 1;
    (void)!::write(s.wake.get(), &one, sizeof one);
    s.acceptor.join();
  }
  s.listener.reset();
  // Only the file this server bound goes; one that replaced it belongs to someone else.
  if (s.made && socket_file_at(path_) == s.made) ::unlink(path_.c_str());
  for (auto& client : s.clients) {
    client.thread.request_stop();
    ::shutdown(client.fd.get(), SHUT_RDWR);
  }
  s.clients.clear();
}

std::expected<std::unique_ptr<SocketServer>, IoError> serve_unix_socket(MultiAgentHub hub, ServerOptions options) {
  std::filesystem::path path = socket_path(hub.project_root());
  auto addr = detail::unix_address(path);
  if (!addr) return std::unexpected(addr.error());
  if (auto cleared = clear_stale_socket(path, *addr); !cleared) return std::unexpected(cleared.error());

  auto state = std::make_unique<SocketServer::State>(std::move(hub), std::move(options));
  state->listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!state->listener) return std::unexpected(IoError::from_errno(errno));
  if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return std::unexpected(IoError::from_errno(errno));
  state->made = socket_file_at(path);
  auto remove_made = [&] {
    if (state->made && socket_file_at(path) == state->made) ::unlink(path.c_str());
  };
  // Nobody can connect before listen(), so the file is never reachable with wider rights.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(state->listener.get(), SOMAXCONN) != 0) {
    IoError e = IoError::from_errno(errno);
    remove_made();
    return std::unexpected(e);
  }
  state->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  state->ended = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake || !state->ended) {
    IoError e = IoError::from_errno(errno);
    remove_made();
    return std::unexpected(e);
  }
  SocketServer::State* raw = state.get();
  state->acceptor = std::jthread([raw](std::stop_token stop) { raw->accept_loop(stop); });
  return std::make_unique<SocketServer>(std::move(path), std::move(state));
}

// ---- One client ----

void forward_core_events(std::stop_token stop, MultiAgentHub::EventReceiver events,
                         std::shared_ptr<SocketWriter> writer,
                         std::shared_ptr<const server::Subscriptions> subscriptions) {
  using ov_core::sys::RecvStatus;
  while (!stop.stop_requested()) {
    auto got = events.recv_for(std::chrono::milliseconds(50));
    if (got.status == RecvStatus::Empty) continue;
    // Closed, or so far behind that events were lost: no more notifications.
    if (got.status != RecvStatus::Value) return;
    std::string text;
    try {
      text = server::event_notification(*got.value);
    } catch (const std::exception&) {
      continue;
    }
    if (!writer->write_line(text)) return;
    if (!subscriptions) continue;
    for (const std::string& uri : subscriptions->changed_by(*got.value))
      if (!writer->write_line(server::resource_updated_notification(uri))) return;
  }
}

void handle_ipc_client(std::stop_token stop, int fd, MultiAgentHub hub, size_t max_line_bytes) {
  server::LineReader reader(fd, max_line_bytes);
  // Whatever ends the client, the peer then sees the connection end: nothing more is read
  // or written on it.
  struct Hangup {
    int fd;
    ~Hangup() { ::shutdown(fd, SHUT_RDWR); }
  } hangup{fd};

  auto hello = reader.next();
  if (!hello || !*hello) return;
  const std::string agent_id = agent_id_from_hello(**hello);
  hub.register_agent(agent_id);
  auto writer = std::make_shared<SocketWriter>(fd);
  auto subscriptions = std::make_shared<server::Subscriptions>();
  std::jthread forwarder(forward_core_events, hub.subscribe_events(), writer, subscriptions);
  std::stop_callback stop_forwarder(stop, [&] { forwarder.request_stop(); });

  auto end_orderly = [&] {
    forwarder.request_stop();
    forwarder.join();
    hub.unregister_agent(agent_id);
  };
  // A client that can no longer be read or answered (a read error, an overlong line, a failed
  // answer) is let go at once rather than held until an event's write fails: hang up first,
  // so a forwarder stuck writing to a peer that does not read is released too.
  auto drop = [&] {
    ::shutdown(fd, SHUT_RDWR);
    end_orderly();
  };

  for (;;) {
    auto line = reader.next();
    if (!line) {
      drop();
      return;
    }
    if (!*line) {
      end_orderly();
      return;
    }
    auto request = read_ipc_request(**line);
    if (!request) continue;
    std::string text;
    try {
      auto response = server::handle_request(hub, agent_id, std::move(request->id), request->method,
                                             std::move(request->params), subscriptions.get());
      text = server::to_line(response);
    } catch (const std::exception&) {
      continue;  // no answer that can be written
    }
    if (!writer->write_line(text)) {
      drop();
      return;
    }
  }
}

}  // namespace ov_mcp::ipc
